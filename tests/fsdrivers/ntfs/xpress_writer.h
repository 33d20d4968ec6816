#pragma once
// A test-side writer of LZ77+Huffman chunks, built from the format itself:
// a 256-byte table of 4-bit code lengths, canonical codes, bits packed
// into little-endian 16-bit words most significant bit first, and extra
// length bytes placed in the stream where a reader meets them.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace NtfsTest {

class XpressWriter {
 public:
  explicit XpressWriter(const std::vector<uint8_t>& lengths) : lengths_(lengths), codes_(512) {
    out_.assign(256, 0);
    for (uint32_t s = 0; s < 512; ++s) out_[s / 2] |= static_cast<uint8_t>((lengths[s] & 15) << (4 * (s % 2)));
    std::vector<uint32_t> order;
    for (uint32_t s = 0; s < 512; ++s)
      if (lengths[s]) order.push_back(s);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return lengths[a] < lengths[b]; });
    uint32_t code = 0, previous = order.empty() ? 0 : lengths[order[0]];
    for (uint32_t s : order) {
      code <<= (lengths[s] - previous);
      codes_[s] = code++;
      previous = lengths[s];
    }
    Reserve();
    Reserve();
  }

  // Every symbol at length 9: a complete code with codes equal to symbols.
  static std::vector<uint8_t> AllNine() { return std::vector<uint8_t>(512, 9); }

  // Huffman code lengths for the weights; none above 15 for mild weights.
  static std::vector<uint8_t> FromWeights(const std::vector<uint32_t>& weights) {
    struct Node {
      uint64_t weight;
      int left, right;
    };
    std::vector<Node> nodes;
    std::vector<int> heap;
    auto later = [&](int a, int b) { return nodes[a].weight > nodes[b].weight; };
    for (uint32_t s = 0; s < weights.size(); ++s) {
      nodes.push_back({weights[s], -1, -1});
      heap.push_back(static_cast<int>(s));
    }
    std::make_heap(heap.begin(), heap.end(), later);
    while (heap.size() > 1) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const int a = heap.back();
      heap.pop_back();
      std::pop_heap(heap.begin(), heap.end(), later);
      const int b = heap.back();
      heap.pop_back();
      nodes.push_back({nodes[a].weight + nodes[b].weight, a, b});
      heap.push_back(static_cast<int>(nodes.size() - 1));
      std::push_heap(heap.begin(), heap.end(), later);
    }
    std::vector<uint8_t> lengths(weights.size(), 0);
    std::vector<std::pair<int, uint8_t>> stack{{heap[0], 0}};
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      if (nodes[n].left < 0) {
        lengths[n] = depth;
        continue;
      }
      stack.push_back({nodes[n].left, static_cast<uint8_t>(depth + 1)});
      stack.push_back({nodes[n].right, static_cast<uint8_t>(depth + 1)});
    }
    return lengths;
  }

  void Literal(uint8_t b) { Symbol(b); }

  void Match(uint32_t length, uint32_t offset) {
    const uint32_t extra = length - 3;
    uint32_t bits = 0;
    while ((offset >> (bits + 1)) != 0) ++bits;
    Symbol(256 + (bits << 4) + std::min<uint32_t>(extra, 15));
    if (extra >= 15) {
      if (extra - 15 < 255) {
        out_.push_back(static_cast<uint8_t>(extra - 15));
      } else {
        out_.push_back(255);
        out_.push_back(static_cast<uint8_t>(extra));
        out_.push_back(static_cast<uint8_t>(extra >> 8));
      }
    }
    Bits(offset - (1u << bits), bits);
  }

  void Symbol(uint32_t s) { Bits(codes_[s], lengths_[s]); }

  void Bits(uint32_t value, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) {
      const uint64_t slot = count_ / 16;
      // A reader loads the word after next once it starts on this one.
      if (count_ % 16 == 0 && slot >= 1) Reserve();
      if ((value >> i) & 1) {
        const size_t at = slots_[slot];
        uint32_t word = out_[at] | (out_[at + 1] << 8);
        word |= 1u << (15 - count_ % 16);
        out_[at] = static_cast<uint8_t>(word);
        out_[at + 1] = static_cast<uint8_t>(word >> 8);
      }
      ++count_;
    }
  }

  const std::vector<uint8_t>& Bytes() const { return out_; }

 private:
  void Reserve() {
    slots_.push_back(out_.size());
    out_.push_back(0);
    out_.push_back(0);
  }

  std::vector<uint8_t> lengths_;
  std::vector<uint32_t> codes_;
  std::vector<uint8_t> out_;
  std::vector<size_t> slots_;
  uint64_t count_ = 0;
};

}  // namespace NtfsTest
