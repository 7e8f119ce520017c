// Writes a Boost.JSON value compactly with the members of every object in ascending byte
// order of their keys, the order our own response bodies (/health, /stats, the local answer)
// are written in whatever order the code built them.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace quillfen::server {

std::string serialize_sorted(const boost::json::value& value);

}  // namespace quillfen::server
