#include "engine/WordMatcher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <numeric>
#include <stdexcept>
#include <unordered_set>

#include "platform/CodePage.h"
#include "platform/StopScope.h"

#include "engine/WordMatcherBlocks.h"

namespace {

using namespace word_matcher;

// A byte that is a character of its own, upper-cased.
constexpr unsigned char FoldByte(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// The vector instructions the scan may use: the machine's best, unless lowered (tests run each).
std::atomic<TWordMatcher::TVectors> vectorsInUse{TWordMatcher::BestVectors()};

// Per byte: a lead byte some of whose characters have an upper-case form. Made once.
const std::array<uint8_t, 256>& FoldingLeads() {
  static const std::array<uint8_t, 256> leads = [] {
    std::array<uint8_t, 256> folds{};
    const uint16_t* const upper = CodePage::UpperPairs();
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
      folds[lead] = std::any_of(upper + lead * 256, upper + lead * 256 + 256,
                                [](uint16_t up) { return up != 0; });
    }
    return folds;
  }();
  return leads;
}

// Per lead byte: the first bytes of the upper-case forms of its characters, besides itself.
// Made once.
const std::array<std::vector<uint8_t>, 256>& FoldedLeads() {
  static const std::array<std::vector<uint8_t>, 256> folded = [] {
    std::array<std::vector<uint8_t>, 256> leads;
    const uint16_t* const upper = CodePage::UpperPairs();
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
      std::array<bool, 256> seen{};
      seen[lead] = true;
      for (unsigned second = 0; second < 256; ++second) {
        const uint16_t up = upper[lead << 8 | second];
        if (up != 0 && !seen[up >> 8]) {
          seen[up >> 8] = true;
          leads[lead].push_back(static_cast<uint8_t>(up >> 8));
        }
      }
    }
    return leads;
  }();
  return folded;
}

}  // namespace

TWordMatcher::TWordMatcher() : nodes_(2, TNode{0, 0, 0, 0}), dense_(256, 0) {}

TWordMatcher::TWordMatcher(const std::vector<std::string>& patterns) : TWordMatcher() {
  if (patterns.empty()) return;
  if (patterns.size() >= kIdMask) throw std::invalid_argument("TWordMatcher: too many patterns");

  // 1. The trie. In byte order each pattern shares its longest common start with the pattern
  // just before it, so the trie grows along the previous pattern's path with no lookup, and
  // each node's children come in increasing byte order.
  // Building ten million patterns takes seconds: the long loops ask whether the work has been
  // called off (StopScope.h).
  TStopPoll poll;
  std::vector<uint32_t> order(patterns.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    poll();
    return patterns[a] < patterns[b];
  });
  struct TNewEdge {
    uint32_t parent;
    uint32_t child;
    unsigned char label;
  };
  std::vector<TNewEdge> newEdges;
  std::vector<uint32_t> path = {0};  // path[d]: the node of the previous pattern's first d bytes
  std::vector<uint32_t> endNode(patterns.size());
  std::string_view previous;
  uint32_t count = 1;
  for (const uint32_t index : order) {
    poll();
    const std::string_view p = patterns[index];
    if (p.empty()) throw std::invalid_argument("TWordMatcher: empty pattern");
    const auto common = static_cast<size_t>(
        std::mismatch(p.begin(), p.end(), previous.begin(), previous.end()).first - p.begin());
    if (common == p.size()) throw std::invalid_argument("TWordMatcher: duplicate pattern");
    if (p.size() >= kIdMask - 1 - count) throw std::invalid_argument("TWordMatcher: too big");
    path.resize(common + 1);
    for (size_t d = common; d < p.size(); ++d) {
      newEdges.push_back({path[d], count, static_cast<unsigned char>(p[d])});
      path.push_back(count++);
    }
    endNode[index] = path[p.size()];
    previous = p;
  }

  // 2. Edges grouped by parent, in their increasing byte order.
  std::vector<uint32_t> begin(count + 1, 0);
  for (const TNewEdge& e : newEdges) ++begin[e.parent + 1];
  std::partial_sum(begin.begin(), begin.end(), begin.begin());
  std::vector<uint8_t> label(newEdges.size());
  std::vector<uint32_t> target(newEdges.size());
  {
    std::vector<uint32_t> fill(begin.begin(), begin.end() - 1);
    for (const TNewEdge& e : newEdges) {
      const uint32_t at = fill[e.parent]++;
      label[at] = e.label;
      target[at] = e.child;
    }
  }
  newEdges = {};

  // 3. Numbered breadth first: depth by depth, each node's children in byte order. The root's
  // children are then 1..k; the root in the middle of a character takes k + 1, so that the
  // nodes with full rows are 0..k + 1. A node's links point to shallower nodes, and are set
  // before its own when the nodes are taken in order.
  std::vector<uint32_t> bfs = {0};
  bfs.reserve(count);
  for (size_t head = 0; head < bfs.size(); ++head) {
    poll();
    const uint32_t u = bfs[head];
    for (uint32_t k = begin[u]; k < begin[u + 1]; ++k) bfs.push_back(target[k]);
  }
  const uint32_t rootChildren = begin[1] - begin[0];
  midChar_ = rootChildren + 1;
  std::vector<uint32_t> newId(count);
  for (uint32_t i = 0; i < count; ++i) newId[bfs[i]] = i < midChar_ ? i : i + 1;

  const uint32_t total = count + 1;
  nodes_.assign(total + 1, TNode{0, 0, 0, 0});
  labels_.resize(label.size());
  targets_.resize(target.size());
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    poll();
    const uint32_t v = newId[bfs[i]];
    if (v == midChar_ + 1) nodes_[midChar_].edgeBegin = at;  // no edges of its own
    nodes_[v].edgeBegin = at;
    for (uint32_t k = begin[bfs[i]]; k < begin[bfs[i] + 1]; ++k, ++at) {
      labels_[at] = label[k];
      targets_[at] = newId[target[k]];
    }
  }
  if (count == midChar_) nodes_[midChar_].edgeBegin = at;  // the last node
  nodes_[total].edgeBegin = at;
  patternCount_ = static_cast<uint32_t>(patterns.size());
  pattern_.assign(total, 0);
  for (uint32_t i = 0; i < patternCount_; ++i) pattern_[newId[endNode[i]]] = i + 1;
  for (uint32_t v = 0; v < total; ++v) {
    for (uint32_t k = nodes_[v].edgeBegin; k < nodes_[v + 1].edgeBegin; ++k) {
      nodes_[v].childMask |= uint32_t{1} << (labels_[k] & 31);
    }
  }

  // 4. Full rows. The root's: its child, or, for a byte that has none, the root again, in the
  // middle of a character after a lead byte. The root in the middle of a character goes back
  // to the root whatever the byte (a second byte). A child of the root: its own child, or as
  // the root it fails to — the root in the middle of a character after a lead byte.
  denseLast_ = midChar_;
  dense_.assign(static_cast<size_t>(denseLast_ + 1) * 256, 0);
  for (unsigned c = 0; c < 256; ++c) {
    dense_[c] = CodePage::IsLeadByte(static_cast<unsigned char>(c)) ? midChar_ : 0;
  }
  for (uint32_t k = nodes_[0].edgeBegin; k < nodes_[1].edgeBegin; ++k) {
    dense_[labels_[k]] = targets_[k];
  }
  for (uint32_t k = nodes_[0].edgeBegin; k < nodes_[1].edgeBegin; ++k) {
    const uint32_t v = targets_[k];
    nodes_[v].fail = CodePage::IsLeadByte(labels_[k]) ? midChar_ : 0;
    uint32_t* row = &dense_[static_cast<size_t>(v) * 256];
    const uint32_t* failRow = &dense_[static_cast<size_t>(nodes_[v].fail) * 256];
    std::copy(failRow, failRow + 256, row);
    for (uint32_t e = nodes_[v].edgeBegin; e < nodes_[v + 1].edgeBegin; ++e) {
      row[labels_[e]] = targets_[e];
    }
  }

  // 5. Failure and report links, shallow nodes first. The failure of u + c is the longest
  // node among w + c for w a proper suffix of u that begins at one of u's character starts,
  // or else the root that fits the byte after it.
  for (uint32_t u = 0; u < total; ++u) {
    poll();
    for (uint32_t k = nodes_[u].edgeBegin; k < nodes_[u + 1].edgeBegin; ++k) {
      TNode& v = nodes_[targets_[k]];
      if (u != 0) v.fail = Next(nodes_[u].fail, labels_[k]) & kIdMask;
      v.report = pattern_[targets_[k]] != 0 ? targets_[k] : nodes_[v.fail].report;
    }
  }

  // 6. Transitions into a node with something to report carry kReports.
  auto flag = [&](uint32_t& to) {
    if (nodes_[to].report != 0) to |= kReports;
  };
  for (uint32_t& to : targets_) flag(to);
  for (uint32_t& to : dense_) flag(to);

  // 7. The byte pairs at a character start that may begin a pattern, as the text comes.
  const std::array<uint8_t, 256>& foldingLead = FoldingLeads();
  startPairs_.assign(65536 / 64, 0);
  for (unsigned a = 0; a < 256; ++a) {
    // Most first bytes begin nothing, whatever comes after them.
    const auto byte = static_cast<unsigned char>(a);
    const bool lead = CodePage::IsLeadByte(byte);
    if (!(lead && foldingLead[a]) &&
        dense_[lead ? byte : FoldByte(byte)] == (lead ? midChar_ : 0)) {
      continue;
    }
    for (unsigned b = 0; b < 256; ++b) {
      const unsigned pair = a << 8 | b;
      if (MayBeginAt(byte, static_cast<unsigned char>(b))) {
        startPairs_[pair / 64] |= uint64_t{1} << (pair % 64);
        AddToSet(firstBytes_, a);
        AddToSet(lead ? afterLead_ : afterByte_, b);
      }
    }
  }
  const auto few = [](const std::array<uint8_t, 32>& set) {
    int members = 0;
    for (const uint8_t bits : set) members += __builtin_popcount(bits);
    return members <= 128;
  };
  checkAfterLead_ = few(afterLead_);
  checkAfterByte_ = few(afterByte_);
  // The quick test: the second bytes of pairs where both their sets are worth a look, else
  // the first.
  if (checkAfterLead_ && checkAfterByte_) {
    for (size_t k = 0; k < afterAny_.size(); ++k) afterAny_[k] = afterLead_[k] | afterByte_[k];
  }
  // Passing over blocks wins while a character that may begin a pattern is rarer than about
  // one in a block's 32: with more than a thousand two-byte characters that may (of some
  // 24,000), or a few dozen bytes of their own, one character at a time does better.
  size_t leadPairs = 0;
  size_t singleFirsts = 0;
  for (unsigned a = 0; a < 256; ++a) {
    size_t count = 0;
    for (unsigned w = 0; w < 4; ++w) {
      count += static_cast<size_t>(__builtin_popcountll(startPairs_[a * 4 + w]));
    }
    if (CodePage::IsLeadByte(static_cast<unsigned char>(a))) {
      leadPairs += count;
    } else if (count != 0) {
      ++singleFirsts;
    }
  }
  passBlocks_ = leadPairs <= 1024 && singleFirsts <= 24;
}

bool TWordMatcher::MayBeginAt(unsigned char a, unsigned char b) const {
  if (CodePage::IsLeadByte(a)) {
    // One character: folded whole, then either a pattern of its lead byte alone, or the start of
    // one that goes on with its second byte.
    const uint16_t up = CodePage::UpperPairs()[a << 8 | b];
    const uint32_t first = dense_[up != 0 ? up >> 8 : a];
    if ((first & kReports) != 0) return true;
    const uint32_t node = first & kIdMask;
    return node != midChar_ && Child(node, up != 0 ? up & 0xFF : b) != 0;
  }
  // A character of one byte, and the next one begins with b.
  const uint32_t first = dense_[FoldByte(a)];
  if ((first & kReports) != 0) return true;
  const uint32_t node = first & kIdMask;
  if (node == 0) return false;
  if (!CodePage::IsLeadByte(b)) return Child(node, FoldByte(b)) != 0;
  // How a double-byte character folds is told by both its bytes: it may go on if the pattern
  // goes on with b or with the first byte of any of its characters' upper-case forms.
  if (Child(node, b) != 0) return true;
  const std::vector<uint8_t>& folded = FoldedLeads()[b];
  return std::any_of(folded.begin(), folded.end(),
                     [&](uint8_t lead) { return Child(node, lead) != 0; });
}

[[gnu::always_inline]] inline uint32_t TWordMatcher::Child(uint32_t node, unsigned char c) const {
  // Mostly there is no such child, and the mask says so without a look at the labels.
  if ((nodes_[node].childMask >> (c & 31) & 1) == 0) return 0;
  const uint32_t first = nodes_[node].edgeBegin;
  const uint32_t count = nodes_[node + 1].edgeBegin - first;
  if (count <= 8) {
    for (uint32_t k = first; k < first + count; ++k) {
      if (labels_[k] == c) return targets_[k];
    }
    return 0;
  }
  const auto from = labels_.begin() + first;
  const auto to = from + count;
  const auto it = std::lower_bound(from, to, c);
  return it != to && *it == c ? targets_[static_cast<size_t>(it - labels_.begin())] : 0;
}

// state: a node's number, without the flag; the result carries it.
[[gnu::always_inline]] inline uint32_t TWordMatcher::Next(uint32_t state, unsigned char c) const {
  while (state > denseLast_) {
    if (const uint32_t child = Child(state, c)) return child;
    state = nodes_[state].fail;
  }
  return dense_[static_cast<size_t>(state) * 256 + c];
}

// The patterns a scan has reported. A byte per pattern, made at the first find (most texts hold
// none) while that is cheap; for a list of millions of patterns clearing it would cost
// milliseconds a broadcast, while a text holds few of them: those found are kept in a set
// instead.
class TWordMatcher::TSeen {
 public:
  explicit TSeen(uint32_t patterns) : patterns_(patterns) {}
  // True the first time.
  bool Add(uint32_t pattern) {
    if (patterns_ > kMostBytes) return set_.insert(pattern).second;
    if (bytes_.empty()) bytes_.assign(patterns_, 0);
    if (bytes_[pattern]) return false;
    bytes_[pattern] = 1;
    return true;
  }

 private:
  static constexpr uint32_t kMostBytes = 64 * 1024;
  uint32_t patterns_;
  std::vector<uint8_t> bytes_;
  std::unordered_set<uint32_t> set_;
};

// The state after each byte is the longest node that the upper-cased text ends with and that
// begins at a character start, or, for none, the root that says whether the next byte starts a
// character. So every pattern the report links give occurs at a character start.
void TWordMatcher::Scan(std::string_view text, std::vector<uint32_t>& found) const {
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Locals, so that the compiler need not read the members again after a call.
  const uint32_t* const dense = dense_.data();
  const uint64_t* const startPairs = startPairs_.data();
  const uint8_t* const foldingLead = FoldingLeads().data();
  const uint16_t* const upper = CodePage::UpperPairs();
  const uint32_t denseLast = denseLast_;
  const uint32_t midChar = midChar_;
#if defined(__SSE2__)
  const bool quickAfter = checkAfterLead_ && checkAfterByte_;
  const TStartSets sets{firstBytes_.data(),
                        afterLead_.data(),
                        afterByte_.data(),
                        quickAfter ? afterAny_.data() : firstBytes_.data(),
                        quickAfter ? size_t{1} : size_t{0},
                        checkAfterLead_,
                        checkAfterByte_};
  const TPassBlocks passBlocks =
      passBlocks_ ? PassBlocksFor(vectorsInUse.load(std::memory_order_relaxed)) : nullptr;
#endif
  TSeen seen(patternCount_);
  uint32_t state = 0;  // with kReports
  auto step = [&](unsigned char c) {
    const uint32_t id = state & kIdMask;
    // The two roots, mostly so with few patterns, are branches: predicted, the next load
    // does not wait for the previous one.
    if (id == 0) {
      state = dense[c];
    } else if (id == midChar) {
      state = 0;
    } else {
      state = id <= denseLast ? dense[static_cast<size_t>(id) * 256 + c] : Next(id, c);
    }
    if ((state & kReports) != 0) Report(state & kIdMask, seen, found);
  };
  size_t i = 0;
  while (i < n) {
    // At a character start with nothing under way: pass over the characters that begin no
    // pattern. The root is where the automaton would be after them too.
    while (i + 1 < n) {
#if defined(__SSE2__)
      // 64 bytes at a time while they and the byte after them are there.
      if (passBlocks != nullptr && n - i > 64) {
        const size_t begins = passBlocks(bytes, i, n, startPairs, sets);
        if (begins != n) {
          i = begins;
          break;
        }
        continue;
      }
#endif
      const unsigned pair = static_cast<unsigned>(bytes[i]) << 8 | bytes[i + 1];
      if ((startPairs[pair / 64] >> (pair % 64) & 1) != 0) break;
      i += CodePage::IsLeadByte(bytes[i]) ? 2 : 1;
    }
    // A pattern may begin here: the automaton, a character at a time, each upper-cased as
    // CodePage::Upper does it, until nothing is under way again.
    while (i < n) {
      const unsigned char b = bytes[i];
      if (CodePage::IsLeadByte(b) && i + 1 < n) {
        const unsigned char t = bytes[i + 1];
        const uint16_t up = foldingLead[b] ? upper[b << 8 | t] : 0;
        step(up != 0 ? static_cast<unsigned char>(up >> 8) : b);
        step(up != 0 ? static_cast<unsigned char>(up) : t);
        i += 2;
      } else {
        step(FoldByte(b));  // a lead byte at the very end stays as it is
        ++i;
      }
      if ((state & kIdMask) == 0) break;
    }
  }
}

// Out of the scan's loop, which then keeps what it needs in registers.
[[gnu::noinline]] void TWordMatcher::Report(uint32_t node, TSeen& seen,
                                            std::vector<uint32_t>& found) const {
  for (uint32_t t = nodes_[node].report; t != 0; t = nodes_[nodes_[t].fail].report) {
    const uint32_t p = pattern_[t] - 1;
    if (seen.Add(p)) found.push_back(p);
  }
}

std::vector<uint32_t> TWordMatcher::FindAtCharStarts(std::string_view text) const {
  std::vector<uint32_t> found;
  if (patternCount_ == 0) return found;
  Scan(text, found);
  return found;
}

TWordMatcher::TVectors TWordMatcher::BestVectors() {
#if defined(__x86_64__)
  // Asked while the program's static objects are made too (vectorsInUse): the processor's
  // features may not have been read yet.
  __builtin_cpu_init();
  static const TVectors best = __builtin_cpu_supports("avx2")    ? TVectors::Avx2
                               : __builtin_cpu_supports("ssse3") ? TVectors::Ssse3
                                                                 : TVectors::Sse2;
  return best;
#elif defined(__SSE2__)
  return TVectors::Sse2;
#else
  return TVectors::None;
#endif
}

TWordMatcher::TVectors TWordMatcher::Vectors() {
  return vectorsInUse.load();
}

void TWordMatcher::UseVectors(TVectors vectors) {
  vectorsInUse.store(std::min(vectors, BestVectors()));
}

size_t TWordMatcher::MemoryBytes() const {
  auto bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return bytes(nodes_) + bytes(labels_) + bytes(targets_) + bytes(dense_) + bytes(pattern_) +
         bytes(startPairs_);
}
