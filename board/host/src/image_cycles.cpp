// The generated cycle table and the names it is keyed by.
#include "board_host/image_cycles.h"

#include <cxxabi.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace board_host {

namespace {

struct Entry {
  const char* key;
  FunctionCost cost;
};

struct Segment {
  const char* caller;
  const char* callee;
  Cycles cycles;
};

#include "image_cycles.inc"

constexpr const char kAnonymous[] = "(anonymous namespace)";

}  // namespace

std::string function_key(const char* symbol) {
  // Clones (foo.constprop.0, foo.isra.0, foo.part.0, foo.lto_priv.0) count as the function.
  std::string mangled = symbol;
  const size_t dot = mangled.find('.');
  if (dot != std::string::npos && dot > 0) {
    mangled.resize(dot);
  }
  int status = 0;
  char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  const std::string name = status == 0 && d != nullptr ? d : mangled;
  free(d);
  // The name ends at the parameter list; the last space outside template arguments before it
  // ends a return type.
  const size_t anonymous_length = strlen(kAnonymous);
  size_t start = 0;
  int depth = 0;
  size_t i = 0;
  while (i < name.size()) {
    if (name.compare(i, anonymous_length, kAnonymous) == 0) {
      i += anonymous_length;
      continue;
    }
    const char c = name[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (c == '(' && depth == 0) {
      break;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
    ++i;
  }
  return name.substr(start, i - start);
}

const FunctionCost* image_function_cost(const std::string& key) {
  const Entry* end = std::end(kFunctions);
  const Entry* e = std::lower_bound(std::begin(kFunctions), end, key,
                                    [](const Entry& a, const std::string& k) { return k > a.key; });
  return e != end && key == e->key ? &e->cost : nullptr;
}

Cycles image_segment(const FunctionCost* caller, const FunctionCost* callee) {
  struct Hash {
    size_t operator()(const std::pair<const FunctionCost*, const FunctionCost*>& k) const {
      return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
    }
  };
  static const auto* segments = [] {
    auto* m =
        new std::unordered_map<std::pair<const FunctionCost*, const FunctionCost*>, Cycles, Hash>();
    for (const Segment& s : kSegments) {
      const FunctionCost* a = image_function_cost(s.caller);
      const FunctionCost* b = image_function_cost(s.callee);
      if (a != nullptr && b != nullptr) {
        (*m)[{a, b}] = s.cycles;
      }
    }
    return m;
  }();
  const auto it = segments->find({caller, callee});
  return it != segments->end() ? it->second : 0;
}

Cycles image_cycles(const std::string& key) {
  const FunctionCost* c = image_function_cost(key);
  return c != nullptr ? c->mean : 0;
}

BusTiming image_bus_timing(bool read) {
  return read ? BusTiming{kBusReadFixed, kBusReadPerByte}
              : BusTiming{kBusWriteFixed, kBusWritePerByte};
}

}  // namespace board_host

namespace board_host {

Cycles image_bus_driver_cycles() {
  return kBusDriver;
}

}  // namespace board_host
