/*
 * Derives the fingerprint by which the report gate recognises repeated failures, and names failure
 * triggers. Each of a failure's five texts is cut to 200 characters and has its ASCII digits
 * turned into "#". It is then fed into a local SipHash-1-3 state, followed by a 0xFF separator
 * byte. The hash is finished once all the texts are in.
 */
#include "app/diagnostics/failures/failure.hpp"

#include <array>
#include <bit>

#include "app/diagnostics/redaction/characters.hpp"

namespace korvane::app::diagnostics::failures {
namespace {

// Characters of each text that take part in a fingerprint.
constexpr std::size_t fingerprint_chars = 200;

// SipHash with one compression and three finalisation rounds, both keys zero.
class SipHash13 {
 public:
  void write(std::string_view bytes) {
    // Bytes are fed one at a time, so a block may span several `write` calls.
    for (const char c : bytes) write_byte(static_cast<std::uint8_t>(c));
  }
  void write_byte(std::uint8_t byte) {
    // Bytes are packed little-endian into the pending word: the third byte of a block (length_ % 8
    // == 2) lands in bits 16 to 23.
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ % 8));
    ++length_;
    // Every eighth byte completes a block, which is compressed before the pending word is reset.
    if (length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
  std::uint64_t finish() {
    // The last block holds the 0 to 7 leftover bytes, with the low byte of the total length in its
    // top byte. For example, after 11 bytes the tail holds 3 bytes and 11 sits in bits 56 to 63.
    compress(tail_ | (static_cast<std::uint64_t>(length_ & 0xFF) << 56));
    v_[2] ^= 0xFF;
    for (int i = 0; i < 3; ++i) round();
    return v_[0] ^ v_[1] ^ v_[2] ^ v_[3];
  }

 private:
  void compress(std::uint64_t block) {
    v_[3] ^= block;
    round();
    v_[0] ^= block;
  }
  void round() {
    v_[0] += v_[1];
    v_[1] = std::rotl(v_[1], 13);
    v_[1] ^= v_[0];
    v_[0] = std::rotl(v_[0], 32);
    v_[2] += v_[3];
    v_[3] = std::rotl(v_[3], 16);
    v_[3] ^= v_[2];
    v_[0] += v_[3];
    v_[3] = std::rotl(v_[3], 21);
    v_[3] ^= v_[0];
    v_[2] += v_[1];
    v_[1] = std::rotl(v_[1], 17);
    v_[1] ^= v_[2];
    v_[2] = std::rotl(v_[2], 32);
  }

  // The initial state for the key (0, 0).
  std::array<std::uint64_t, 4> v_ = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL,
                                     0x7465646279746573ULL};
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

std::string_view trigger_name(FailureTrigger trigger) {
  static constexpr std::array<std::string_view, 7> names = {"plug_in", "open",   "reconnect", "rebuild",
                                                            "command", "reask", "none"};
  const auto index = static_cast<std::size_t>(trigger);
  // A trigger value outside the table is named "none" instead of indexing past the array.
  return index < names.size() ? names[index] : "none";
}

std::uint64_t failure_fingerprint(std::span<const std::string_view> texts) {
  SipHash13 hash;
  for (const auto text : texts) {
    std::string head(redaction::first_characters(text, fingerprint_chars));
    for (char& c : head) {
      // "timeout after 30s" and "timeout after 45s" are both hashed as "timeout after ##s", so
      // they share a fingerprint.
      if (c >= '0' && c <= '9') c = '#';
    }
    hash.write(head);
    // The separator keeps text boundaries in the hash, so ("ab", "c") and ("a", "bc") feed
    // different bytes.
    hash.write_byte(0xFF);
  }
  return hash.finish();
}

std::uint64_t failure_fingerprint(const Failure& failure) {
  // An absent step or observed detail is hashed as empty text, which still adds its separator and
  // keeps every text in its position.
  const std::string_view step = failure.step ? core::observe::step_name(*failure.step) : std::string_view{};
  const std::string_view detail = failure.detail ? std::string_view(*failure.detail) : std::string_view(failure.message);
  const std::string_view observed =
      failure.observation.detail ? std::string_view(*failure.observation.detail) : std::string_view{};
  const std::array<std::string_view, 5> texts = {failure.phase, step, failure.kind, detail, observed};
  return failure_fingerprint(texts);
}

}  // namespace korvane::app::diagnostics::failures
