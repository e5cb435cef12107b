// Finds in one pass over a GBK text which of many byte strings occur in it at a character
// start (Aho–Corasick).
//
// The automaton is a trie of the patterns with failure links, its nodes numbered breadth
// first. It follows only what begins at a character start: a failure link leads to the longest
// suffix that begins at one of the node's own character starts, and the root comes twice, at
// a character start and in the middle of a character, so that a pattern is begun only at a
// character start of the text. Every match it reports begins at one, the scan is a plain walk
// of transitions, and the second bytes of Chinese text do not send it down paths that cannot
// count.
//
// The text is read as upper-cased (CodePage::Upper), each character folded as the scan reaches
// it, so no upper-cased copy is made. While nothing is under way, the scan passes over every
// character whose first two bytes begin no pattern, with one look into a table of all 65,536
// byte pairs; where such characters are most of them (a list of up to some hundreds of words),
// 64 bytes at a time with vector instructions (AVX2 where the machine has it, else SSSE3 or
// SSE2), testing first whether any second byte of the block may follow a first byte at all.
// Chinese text against such a list is read at several times the speed of the automaton, which
// only walks where a pattern may begin.
//
// It stays small for lists of thousands of short words: the root and the nodes one byte deep
// have full rows of 256 transitions (failures already followed; at most 257 rows, in practice
// one per distinct first byte), every deeper node a run of (byte, child) pairs sorted by byte
// in two flat arrays. A node costs 20 bytes, an edge 5, a full row 1 kB: 10,000 words of one
// to four Chinese characters (32,500 nodes) take about 0.9 MB.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TWordMatcher {
 public:
  // No patterns: finds nothing.
  TWordMatcher();
  // patterns must be distinct and non-empty (std::invalid_argument otherwise). Pattern i is
  // reported as i. Building called off on a helper thread (StopScope.h) raises TStopRequested.
  explicit TWordMatcher(const std::vector<std::string>& patterns);

  // The patterns that occur in text at a character start of code page 936: a position that a
  // walk from the start of text, a lead byte (0x81..0xFE) taking the byte after it along,
  // lands on. Each pattern at most once, in the order of the end of its first such occurrence.
  // Bytes are compared as they are: upper-case both sides to ignore case.
  std::vector<uint32_t> FindAtCharStarts(std::string_view text) const;

  size_t PatternCount() const { return patternCount_; }
  size_t NodeCount() const { return nodes_.size() - 1; }
  // The heap bytes the automaton holds (capacity of its arrays).
  size_t MemoryBytes() const;

  // The vector instructions the scan passes over text with: the best this machine has, unless
  // lowered for every matcher of the process (the tests run each kind the machine has; the
  // results are the same).
  enum class TVectors { None, Sse2, Ssse3, Avx2 };
  static TVectors BestVectors();
  static TVectors Vectors();
  // At most BestVectors().
  static void UseVectors(TVectors vectors);

 private:
  struct TNode {
    uint32_t edgeBegin;  // its edges: [edgeBegin, next node's edgeBegin) of labels_/targets_
    uint32_t fail;       // its longest proper suffix that is a node and begins at a character
                         // start of it; else the root that fits the byte after it
    uint32_t report;     // itself when it ends a pattern, else its nearest suffix that does
    uint32_t childMask;  // bit b: it may have a child whose byte is b modulo 32
  };

  // The top bit of a transition's target says that the node reports a pattern, so that the
  // scan reads a node only then; node numbers stay below it.
  static constexpr uint32_t kReports = 0x80000000u;
  static constexpr uint32_t kIdMask = 0x7FFFFFFFu;

  uint32_t Child(uint32_t node, unsigned char c) const;  // 0: none
  uint32_t Next(uint32_t state, unsigned char c) const;
  // Whether a character start holding a and then b, upper-cased, may begin a pattern.
  bool MayBeginAt(unsigned char a, unsigned char b) const;
  class TSeen;
  void Scan(std::string_view text, std::vector<uint32_t>& found) const;
  // The patterns ending at node and its suffixes, each the first time.
  void Report(uint32_t node, TSeen& seen, std::vector<uint32_t>& found) const;

  std::vector<TNode> nodes_;  // node 0 is the root; one more at the end closes the last run
  std::vector<uint8_t> labels_;
  std::vector<uint32_t> targets_;
  // Rows of 256 transitions for the nodes 0..denseLast_: the root, its children, and last the
  // root in the middle of a character (midChar_): where the byte after a lead byte that
  // begins no pattern leads back to the root.
  std::vector<uint32_t> dense_;
  uint32_t denseLast_ = 0;
  uint32_t midChar_ = 0;
  std::vector<uint32_t> pattern_;  // per node: the pattern ending there, plus 1; 0 for none
  uint32_t patternCount_ = 0;
  // Bit (a << 8 | b): a character start holding the bytes a, b may begin a pattern. Taken
  // before the case is folded, as the text comes.
  std::vector<uint64_t> startPairs_;
  // The first bytes of those pairs, as a set of 256 bits: bit h % 8 of entry (h / 8) * 16 + l
  // for the byte of high nibble h and low nibble l.
  std::array<uint8_t, 32> firstBytes_{};
  // The second bytes of those pairs, in the same form: of the pairs that begin with a lead
  // byte, and of those that begin with a character of one byte.
  std::array<uint8_t, 32> afterLead_{};
  std::array<uint8_t, 32> afterByte_{};
  std::array<uint8_t, 32> afterAny_{};  // both of them
  // Whether a set of second bytes is worth its look: not when it holds most bytes, as with
  // thousands of words.
  bool checkAfterLead_ = false;
  bool checkAfterByte_ = false;
  // Whether blocks are worth passing over at all: not when many characters begin a pattern.
  bool passBlocks_ = false;
};
