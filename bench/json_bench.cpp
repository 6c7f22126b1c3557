// The JSON readers on hostile and plain texts of every shape, up to the
// largest answer the HTTP client takes (10 MiB): nesting to the limit and far
// past it, objects of many keys, keys that share one hash, keys repeated once
// or many times, deep or under a long key, long arrays, many small records,
// one long string.
//
//   json_bench [--mb N] [--rounds N]
//
// Each text is read by the reader every state file, manifest and agent API
// answer goes through (json_io::parse), by an agent API record's reader
// (AgentSession::read) and by the processor's answer reader
// (upload::answer), and beside them by nlohmann::json::accept, which reads
// the same text with the same library and builds nothing: the reference,
// measured in the same process. For each reader: milliseconds (the median of
// the rounds), the ratio to the reference, the ratio of its time on the whole
// text to its time on a tenth of it (10 where the cost is linear, 100 where it
// is quadratic), and the peak memory it took above what the process held
// before, in MB (10^6 bytes). A reader may refuse a text (too deep, too many
// repeated keys): it is timed all the same, to its refusal.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "http.h"
#include "json_io.h"
#include "support/measure.h"
#include "support/options.h"
#include "testing/hash_collisions.h"
#include "upload/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Shape {
  const char* name;
  // A text of about `bytes` bytes.
  std::function<std::string(std::size_t bytes)> make;
};

// `open`, then `item(i)` for i = 0, 1, ... joined by `between` while the
// text stays under `bytes`, then `close`.
std::string repeated(std::size_t bytes, std::string open, const std::function<std::string(std::size_t)>& item,
                     std::string_view between, std::string_view close) {
  std::string text = std::move(open);
  for (std::size_t i = 0;; ++i) {
    std::string next = item(i);
    if (text.size() + next.size() + between.size() + close.size() > bytes) break;
    if (i > 0) text += between;
    text += next;
  }
  text += close;
  return text;
}

std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// An object of keys that share one hash, each a JSON string (control
// characters escaped). They are checked to share the hash of the library the
// reader is built with: the shape stands on it.
std::string keys_of_one_hash(std::size_t bytes, const std::function<std::string(std::size_t)>& key) {
  const std::size_t hash = std::hash<std::string_view>{}(key(0));
  return repeated(
      bytes, "{",
      [&](std::size_t i) {
        const std::string made = key(i);
        if (std::hash<std::string_view>{}(made) != hash) {
          fmt::print(stderr,
                     "json_bench: the standard library's hash of a string isn't MurmurHash64A as taken apart here\n");
          std::exit(1);
        }
        return nlohmann::json(made).dump() + ":0";
      },
      ",", "}");
}

// Keys that repeat in pairs: "k0":0,"k0":0,"k1":0,"k1":0,...
std::string repeated_pairs(std::size_t bytes) {
  return repeated(
      bytes, "", [](std::size_t i) { return fmt::format(R"("k{}":0)", i / 2); }, ",", "");
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"arrays nested to the end", [](std::size_t n) { return std::string(n, '['); }},
      {"objects nested to the end", [](std::size_t n) { return times(R"({"a":)", n / 5); }},
      {"512 levels, then numbers",
       [](std::size_t n) {
         const std::size_t levels = agent::json_io::max_depth - 1;
         return std::string(levels, '[') +
                repeated(
                    n - 2 * levels, "[", [](std::size_t) { return std::string("0"); }, ",", "]") +
                std::string(levels, ']');
       }},
      {"an object of many keys",
       [](std::size_t n) {
         return repeated(
             n, "{", [](std::size_t i) { return fmt::format(R"("key{}":{})", i, i); }, ",", "}");
       }},
      {"keys of one hash",
       [](std::size_t n) {
         // A key's text takes 20 bytes at least.
         const std::vector<std::string> keys = testing_support::solved_hash_keys(n / 20 + 1);
         return keys_of_one_hash(n, [&](std::size_t i) { return keys.at(i); });
       }},
      {"keys of one hash, any seed",
       [](std::size_t n) {
         // As few words as give keys enough for the text (a key's text takes
         // more than 8 bytes a word).
         int words = 2;
         while ((std::size_t{1} << (words - 1)) * (8 * words + 6) < n) ++words;
         return keys_of_one_hash(n, [words](std::size_t i) { return testing_support::paired_hash_key(i, words); });
       }},
      {"one key repeated",
       [](std::size_t n) {
         return repeated(
             n, "{", [](std::size_t) { return std::string(R"("a":0)"); }, ",", "}");
       }},
      {"keys repeated in pairs", [](std::size_t n) { return "{" + repeated_pairs(n - 2) + "}"; }},
      {"keys repeated under a long key",
       [](std::size_t n) { return R"({")" + std::string(n / 2, 'x') + R"(":{)" + repeated_pairs(n / 2) + "}}"; }},
      {"keys repeated 511 levels deep",
       [](std::size_t n) {
         const std::size_t levels = agent::json_io::max_depth - 1;
         return times(R"({"level":)", levels) + "{" + repeated_pairs(n - 11 * levels) + "}" + std::string(levels, '}');
       }},
      {"a long array of numbers",
       [](std::size_t n) {
         return repeated(
             n, "[", [](std::size_t i) { return std::to_string(i); }, ",", "]");
       }},
      {"many small records",
       [](std::size_t n) {
         return repeated(
             n, R"({"files":[)",
             [](std::size_t i) {
               return fmt::format(R"({{"name":"WoWCombatLog-{}.txt","bytes":{},"finished":{}}})", i, i * 977,
                                  i % 2 ? "true" : "false");
             },
             ",", "]}");
       }},
      {"one long string",
       [](std::size_t n) {
         std::string text(n, 'x');
         text.front() = text.back() = '"';
         return text;
       }},
  };
  return all;
}

struct Reader {
  const char* name;
  // Reads the text; true when it read it, false when it refused it.
  std::function<bool(const std::string&)> read;
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"reference", [](const std::string& text) { return nlohmann::json::accept(text); }},
      {"json_io::parse", [](const std::string& text) { return agent::json_io::parse(text).has_value(); }},
      {"api record", [](const std::string& text) { return agent::api::AgentSession::read(text).has_value(); }},
      {"processor answer",
       [](const std::string& text) {
         auto read = agent::upload::answer("u", agent::http::Response{200, {}, text, "u"});
         return read && !read->body.is_null();
       }},
  };
  return all;
}

std::uint64_t resident() {
  auto sample = bench::sample_process(getpid());
  return sample ? sample->rss_bytes : 0;
}
std::uint64_t peak_resident() {
  auto sample = bench::sample_process(getpid());
  return sample ? sample->peak_rss_bytes : 0;
}

struct Run {
  double ms = 0;
  double peak_mb = 0;
  bool read = false;
};

Run run(const Reader& reader, const std::string& text) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = resident();
  const auto start = Clock::now();
  Run out;
  out.read = reader.read(text);
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const std::uint64_t peak = peak_resident();
  out.peak_mb = peak > before ? static_cast<double>(peak - before) / 1e6 : 0;
  return out;
}

// The median of the rounds' times, and the largest peak.
Run median(const Reader& reader, const std::string& text, int rounds) {
  std::vector<Run> runs;
  for (int i = 0; i < rounds; ++i) runs.push_back(run(reader, text));
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ms < b.ms; });
  Run out = runs[runs.size() / 2];
  for (const Run& r : runs) out.peak_mb = std::max(out.peak_mb, r.peak_mb);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double mb = 10.0 * 1024 * 1024 / 1e6;
  int rounds = 3;
  bool ok = bench::read_options(argc, argv, [&](const std::string& name, const std::string& value) {
    if (name == "--mb") mb = std::atof(value.c_str());
    else if (name == "--rounds") rounds = std::atoi(value.c_str());
    else return false;
    return true;
  });
  if (!ok || mb < 0.1 || rounds < 1) {
    fmt::print(stderr, "usage: json_bench [--mb N] [--rounds N]\n");
    return 2;
  }
  const auto bytes = static_cast<std::size_t>(mb * 1e6);

  fmt::print("{:<32} {:<17} {:>9} {:>9} {:>8} {:>8} {:>8}\n", "shape", "reader", "outcome", "ms", "x ref", "x tenth",
             "peak MB");
  double slowest = 0;
  for (const Shape& shape : shapes()) {
    const std::string text = shape.make(bytes);
    const std::string tenth = shape.make(bytes / 10);
    double reference = 0;
    for (const Reader& reader : readers()) {
      const Run whole = median(reader, text, rounds);
      const Run small = median(reader, tenth, rounds);
      if (&reader == &readers().front()) reference = whole.ms;
      else slowest = std::max(slowest, whole.ms);
      fmt::print("{:<32} {:<17} {:>9} {:>9.1f} {:>8.2f} {:>8.1f} {:>8.1f}\n", shape.name, reader.name,
                 whole.read ? "read" : "refused", whole.ms, reference > 0 ? whole.ms / reference : 0,
                 small.ms > 0 ? whole.ms / small.ms : 0, whole.peak_mb);
    }
    std::fflush(stdout);
  }
  fmt::print("\nslowest reading of {:.1f} MB: {:.0f} ms\n", static_cast<double>(bytes) / 1e6, slowest);
  return 0;
}
