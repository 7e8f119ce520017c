#include "redaction/match_engine.hpp"

#include <hs/hs.h>

#include <fmt/format.h>

namespace quillfen::redaction {

struct MatchEngine::Database {
  hs_database_t* db = nullptr;
  ~Database() { hs_free_database(db); }
};

namespace {

// One scratch space per thread, grown by hs_alloc_scratch to fit every database the thread
// has scanned with, freed when the thread ends.
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  ~ThreadScratch() { hs_free_scratch(scratch); }
};

thread_local ThreadScratch thread_scratch;

hs_scratch_t* scratch_for(const hs_database_t* db) {
  if (hs_alloc_scratch(db, &thread_scratch.scratch) != HS_SUCCESS) return nullptr;
  return thread_scratch.scratch;
}

int on_match(unsigned int id, unsigned long long from, unsigned long long to, unsigned int,
             void* context) {
  auto* out = static_cast<std::vector<RawMatch>*>(context);
  out->push_back(RawMatch{id, static_cast<std::size_t>(from), static_cast<std::size_t>(to)});
  return 0;  // keep scanning
}

}  // namespace

Result<MatchEngine, PatternError> MatchEngine::compile(std::span<const PatternSpec> patterns) {
  std::vector<const char*> expressions;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    expressions.push_back(patterns[i].regex.c_str());
    unsigned f = HS_FLAG_SOM_LEFTMOST;
    if (patterns[i].caseless) f |= HS_FLAG_CASELESS;
    flags.push_back(f);
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  hs_error_t status =
      hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK, nullptr, &db, &error);
  if (status != HS_SUCCESS) {
    PatternError failure;
    if (error != nullptr) {
      failure.index = error->expression >= 0 ? static_cast<std::size_t>(error->expression) : 0;
      failure.message = error->message != nullptr ? error->message : "does not compile";
      hs_free_compile_error(error);
    } else {
      failure.message = fmt::format("compile failed with status {}", status);
    }
    return fail(std::move(failure));
  }
  auto holder = std::make_shared<Database>();
  holder->db = db;
  // Scratch space is allocated here once so that a failure shows at start-up, not per request.
  if (scratch_for(db) == nullptr) return fail(PatternError{0, "cannot allocate scratch space"});
  return MatchEngine(std::move(holder));
}

bool MatchEngine::scan(std::string_view text, std::vector<RawMatch>& out) const {
  if (text.empty()) return true;
  // hs_alloc_scratch costs microseconds even when the scratch already fits, so try the
  // thread's scratch first: hs_scan refuses one that is too small for this database.
  ThreadScratch& holder = thread_scratch;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (holder.scratch != nullptr) {
      const std::size_t before = out.size();
      hs_error_t status = hs_scan(db_->db, text.data(), static_cast<unsigned>(text.size()), 0,
                                  holder.scratch, on_match, &out);
      if (status == HS_SUCCESS) return true;
      if (status != HS_INVALID) return false;
      out.resize(before);
    }
    if (hs_alloc_scratch(db_->db, &holder.scratch) != HS_SUCCESS) return false;
  }
  return false;
}

}  // namespace quillfen::redaction
