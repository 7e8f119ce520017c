// Finds the places a message points at by line number: "app.py:150", "Main.java:42" in a Java
// frame, "File \"x.py\", line 150" in a Python traceback, "(server.js:17:5)" in a Node frame,
// "Foo.cs(12,5)", "line 150", "lines 10-20", "#L150". The file block shortener keeps those
// lines of a pasted file, so that cutting a file never removes what its message asks about.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::compression {

struct LineReference {
  std::string file;  // the file's last path component; empty when the text names no file
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // equal to first for a single line
  bool operator==(const LineReference&) const = default;
};

// The order references are kept in: by first line, then last line, then file.
bool line_order(const LineReference& a, const LineReference& b);

// Every reference in text, in line_order, duplicates removed. One linear pass.
std::vector<LineReference> find_line_references(std::string_view text);

// Adds the references of `more` to `into`, keeping it in line_order and free of duplicates.
void merge_line_references(std::vector<LineReference>& into, std::vector<LineReference> more);

// The last path component of a path ("src/app.py" -> "app.py", "C:\\x\\Foo.cs" -> "Foo.cs").
std::string_view file_name_of(std::string_view path);

}  // namespace quillfen::compression
