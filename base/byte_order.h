#pragma once
// Little-endian field access for every byte format of the system (serialized records, boards, files).
// Fields are read and written one by one, never by copying a struct.

#include <cstdint>
#include <cstring>

namespace kub {

inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le_i32(uint8_t* p, int32_t v) { put_le32(p, static_cast<uint32_t>(v)); }
inline void put_le_f32(uint8_t* p, float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  put_le32(p, u);
}
inline void put_le64(uint8_t* p, uint64_t v) {
  put_le32(p, static_cast<uint32_t>(v));
  put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void put_le_f64(uint8_t* p, double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  put_le64(p, u);
}

inline uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t get_le16(const uint8_t* p) {
  return static_cast<uint16_t>(static_cast<uint16_t>(p[0]) | (static_cast<uint16_t>(p[1]) << 8));
}
inline int32_t get_le_i32(const uint8_t* p) { return static_cast<int32_t>(get_le32(p)); }
inline float get_le_f32(const uint8_t* p) {
  uint32_t u = get_le32(p);
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}

// Sequential little-endian reader over a byte range that never reads past its end: a read beyond the
// end sets failed() and yields zeros, so a parser checks once after a group of fields.
class ByteReader {
public:
  ByteReader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), size_(size) {}
  size_t remaining() const { return failed_ ? 0 : size_ - pos_; }
  size_t position() const { return pos_; }
  bool failed() const { return failed_; }
  bool has(size_t n) const { return !failed_ && size_ - pos_ >= n; }
  const uint8_t* take(size_t n) { // nullptr (and failed) when fewer than n bytes remain
    if (!has(n)) {
      failed_ = true;
      return nullptr;
    }
    const uint8_t* q = p_ + pos_;
    pos_ += n;
    return q;
  }
  int32_t i32() {
    const uint8_t* q = take(4);
    return q ? get_le_i32(q) : 0;
  }
  uint32_t u32() {
    const uint8_t* q = take(4);
    return q ? get_le32(q) : 0;
  }
  int16_t i16() {
    const uint8_t* q = take(2);
    return q ? static_cast<int16_t>(get_le16(q)) : 0;
  }
  uint8_t u8() {
    const uint8_t* q = take(1);
    return q ? *q : 0;
  }
  float f32() {
    const uint8_t* q = take(4);
    return q ? get_le_f32(q) : 0.0f;
  }

private:
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
};

} // namespace kub
