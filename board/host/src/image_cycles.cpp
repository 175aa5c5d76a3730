// The generated cycle table and the names it is keyed by.
#include "board_host/image_cycles.h"

#include <cxxabi.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace board_host {

namespace {

// The rows of kFunctions must be in ascending byte order of key, since image_function_cost finds
// them by binary search. The address of a row's cost is the function's identity in the other
// lookups.
struct Entry {
  const char* key;
  FunctionCost cost;
};

// Cycles of the caller's own before a call of the callee, used where no Piece matches.
struct Segment {
  const char* caller;
  const char* callee;
  Cycles cycles;
};

// The caller's own cycles between two neighbouring events, so the same call can cost differently
// by what came before it.
struct Piece {
  const char* caller;
  const char* before;  // "": the caller's entry
  const char* after;   // "": its return
  Cycles cycles;
};

struct State {
  const char* function;
  unsigned state;
  Cycles cycles;
};

// A bus transaction's fixed part and part per byte by the alarms' state at its start.
struct BusState {
  unsigned state;
  BusTiming read;
  BusTiming write;
};
constexpr unsigned kNoState = ~0u;

#include "image_cycles.inc"

using Pair = std::pair<const FunctionCost*, const FunctionCost*>;

// The factor of 31 makes the order count: a calling b should not hash like b calling a.
struct PairHash {
  size_t operator()(const Pair& k) const {
    return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
  }
};

// A table of pairs of functions by their costs' addresses.
template <typename Row, size_t N>
const std::unordered_map<Pair, Cycles, PairHash>* by_pair(const Row (&rows)[N],
                                                          const char* Row::*second) {
  // Built once per table and never freed, so lookups stay valid while the process exits.
  auto* m = new std::unordered_map<Pair, Cycles, PairHash>();
  for (const Row& r : rows) {
    const FunctionCost* a = image_function_cost(r.caller);
    const FunctionCost* b = image_function_cost(r.*second);
    // A row naming a function without a cost is dropped, as no lookup could ask for it.
    if (a != nullptr && b != nullptr) {
      (*m)[{a, b}] = r.cycles;
    }
  }
  return m;
}

// Its own parenthesis and space would otherwise end the name or move its start in function_key.
constexpr const char kAnonymous[] = "(anonymous namespace)";

}  // namespace

// Turns a symbol into the table's key: a symbol demangled to "void f<int>(int)" gives "f<int>",
// from start 5 up to the parenthesis at 11. A name that does not demangle goes through the same
// scan as it stands.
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

// Null means the image has no cost for the function. Otherwise the pointer leads into the static
// table, so it can be kept and compared by address.
const FunctionCost* image_function_cost(const std::string& key) {
  const Entry* end = std::end(kFunctions);
  const Entry* e = std::lower_bound(std::begin(kFunctions), end, key,
                                    [](const Entry& a, const std::string& k) { return k > a.key; });
  return e != end && key == e->key ? &e->cost : nullptr;
}

Cycles image_segment(const FunctionCost* caller, const FunctionCost* callee) {
  static const auto* segments = by_pair(kSegments, &Segment::callee);
  const auto it = segments->find({caller, callee});
  return it != segments->end() ? it->second : 0;
}

// A null before stands for the caller's entry, a null after for its return. On false, cycles is
// left untouched and the charging code falls back to the segment or to the rest of the fixed part.
bool image_piece(const FunctionCost* caller, const FunctionCost* before, const FunctionCost* after,
                 Cycles* cycles) {
  using Key = std::tuple<const FunctionCost*, const FunctionCost*, const FunctionCost*>;
  struct Hash {
    size_t operator()(const Key& k) const {
      const std::hash<const void*> h;
      return (h(std::get<0>(k)) * 31 + h(std::get<1>(k))) * 31 + h(std::get<2>(k));
    }
  };
  static const auto* pieces = [] {
    auto* m = new std::unordered_map<Key, Cycles, Hash>();
    // An empty name and an unknown one both give null; known tells them apart. Without it, a row
    // with an unknown callee would be filed as a piece from the entry or to the return.
    auto cost = [](const char* name, bool* known) {
      const FunctionCost* c = *name != '\0' ? image_function_cost(name) : nullptr;
      *known = *name == '\0' || c != nullptr;
      return c;
    };
    for (const Piece& p : kPieces) {
      bool a = false, b = false, c = false;
      const Key k{cost(p.caller, &a), cost(p.before, &b), cost(p.after, &c)};
      if (a && b && c && std::get<0>(k) != nullptr) {
        (*m)[k] = p.cycles;
      }
    }
    return m;
  }();
  const auto it = pieces->find({caller, before, after});
  if (it == pieces->end()) {
    return false;
  }
  *cycles = it->second;
  return true;
}

bool image_by_pieces(const FunctionCost* caller) {
  static const auto* callers = [] {
    auto* set = new std::unordered_set<const FunctionCost*>();
    for (const Piece& p : kPieces) {
      if (*p.caller != '\0') {
        set->insert(image_function_cost(p.caller));
      }
    }
    // Callers without a cost were all inserted as null.
    set->erase(nullptr);
    return set;
  }();
  return caller != nullptr && callers->count(caller) != 0;
}

// On false, cycles keeps its value: function_returned passes in the fixed part and so still
// charges that for a state with no row.
bool image_state_cycles(const FunctionCost* cost, unsigned state, Cycles* cycles) {
  struct Resolved {
    const FunctionCost* cost;
    unsigned state;
    Cycles cycles;
  };
  static const auto* states = [] {
    auto* v = new std::vector<Resolved>();
    for (const State& s : kStates) {
      const FunctionCost* c = *s.function != '\0' ? image_function_cost(s.function) : nullptr;
      if (c != nullptr) {
        v->push_back(Resolved{c, s.state, s.cycles});
      }
    }
    return v;
  }();
  for (const Resolved& s : *states) {
    if (s.cost == cost && s.state == state) {
      *cycles = s.cycles;
      return true;
    }
  }
  return false;
}

// The mean of a whole call, for code that charges it in one go; 0 if the table lacks the function.
Cycles image_cycles(const std::string& key) {
  const FunctionCost* c = image_function_cost(key);
  return c != nullptr ? c->mean : 0;
}

BusTiming image_bus_timing(bool read, int state) {
  for (const BusState& s : kBusStates) {
    // The sign is checked first because -1, the state when none is known, would equal kNoState
    // once cast.
    if (state >= 0 && s.state == static_cast<unsigned>(state)) {
      return read ? s.read : s.write;
    }
  }
  return read ? BusTiming{kBusReadFixed, kBusReadPerByte}
              : BusTiming{kBusWriteFixed, kBusWritePerByte};
}

}  // namespace board_host

namespace board_host {

Cycles image_bus_driver_cycles() {
  return kBusDriver;
}

}  // namespace board_host
