/*
 * Converts between .npy bytes and MultiArray. Reading checks the magic, takes the header's length
 * in the width its version calls for, cuts the element type, order and shape out of the header's
 * dictionary text, and uses them to size the array before the data is read. Floating-point and
 * int32 elements are copied as they are, while the other integers and Booleans are converted to
 * int32 one by one. Writing builds a version 1.0 header and a contiguous copy of the elements.
 * Numbers are moved as raw memory in both directions, so the host has to be little-endian.
 */
#include "Npy.hpp"

#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "mlrt/Float16.hpp"
#include "support/whole_file.hpp"

namespace mlrt::npy {
namespace {

// Compared and written with an explicit length of 6, which leaves out the literal's terminating
// zero.
const char kMagic[] = "\x93NUMPY";

// The value of `key` in the header's dictionary text, up to the next
// top-level ',' or '}'.
std::string field(const std::string& header, const std::string& key, const std::filesystem::path& file) {
  const auto at = header.find("'" + key + "'");
  if (at == std::string::npos) throw Error(file.string() + ": the header has no '" + key + "'");
  auto colon = header.find(':', at);
  std::size_t end = colon + 1;
  // Counts open brackets so that the commas inside a shape do not end it: from "'shape': (2, 3),
  // }" the value is "(2, 3)".
  int depth = 0;
  for (; end < header.size(); ++end) {
    const char c = header[end];
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') --depth;
    if (depth == 0 && (c == ',' || c == '}')) break;
  }
  std::string value = header.substr(colon + 1, end - colon - 1);
  const auto first = value.find_first_not_of(" ");
  const auto last = value.find_last_not_of(" ");
  return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

std::string descriptor(DataType type) {
  switch (type) {
    case DataType::float16: return "<f2";
    case DataType::float32: return "<f4";
    case DataType::float64: return "<f8";
    case DataType::int32: return "<i4";
  }
  return "<f4";
}

}  // namespace

MultiArrayPtr read(const std::filesystem::path& file) {
  // Read as it is parsed, the data's size from the header; a FIFO or a device
  // is refused before it can hold the open up or never end.
  if (const auto opened = support::regular_file::open(file); !opened) {
    throw Error("cannot read " + file.string() + ": " + opened.reason());
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("cannot read " + file.string());
  char magic[8];
  if (!in.read(magic, 8) || std::memcmp(magic, kMagic, 6) != 0) throw Error(file.string() + ": not a .npy file");
  std::uint32_t headerLength = 0;
  // The two bytes after the magic are the major and minor version. Version 1 stores the header's
  // length in 2 bytes, later ones in 4.
  if (magic[6] == 1) {
    std::uint16_t n = 0;
    in.read(reinterpret_cast<char*>(&n), 2);
    headerLength = n;
  } else {
    in.read(reinterpret_cast<char*>(&headerLength), 4);
  }
  // Checked before the header is allocated, so a damaged length cannot ask for up to 4 GiB.
  if (!in || headerLength > (1u << 20)) throw Error(file.string() + ": damaged header");
  std::string header(headerLength, '\0');
  if (!in.read(header.data(), headerLength)) throw Error(file.string() + ": damaged header");
  std::string descr = field(header, "descr", file);
  // Drops the quotes around the value: "'<f4'" becomes "<f4".
  if (descr.size() >= 2) descr = descr.substr(1, descr.size() - 2);
  if (field(header, "fortran_order", file) != "False") throw Error(file.string() + ": Fortran order is not supported");
  std::string shapeText = field(header, "shape", file);
  Shape shape;
  // Each run of digits is one dimension: "(2, 3)" gives {2, 3}, "(5,)" gives {5}, and "()" gives
  // an empty shape.
  for (std::size_t at = 0; at < shapeText.size();) {
    if (!std::isdigit(static_cast<unsigned char>(shapeText[at]))) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < shapeText.size() && std::isdigit(static_cast<unsigned char>(shapeText[end]))) ++end;
    shape.push_back(std::stoll(shapeText.substr(at, end - at)));
    at = end;
  }
  // `size` is an element's width in the file, which can differ from that of `type` in memory:
  // "<i8" takes 8 bytes and becomes a 4-byte int32.
  struct Kind {
    const char* descr;
    DataType type;
    std::size_t size;
  };
  const Kind kinds[] = {{"<f2", DataType::float16, 2}, {"<f4", DataType::float32, 4}, {"<f8", DataType::float64, 8},
                        {"<i4", DataType::int32, 4},   {"<i8", DataType::int32, 8},   {"|i1", DataType::int32, 1},
                        {"|u1", DataType::int32, 1},   {"|b1", DataType::int32, 1}};
  const Kind* kind = nullptr;
  for (const auto& k : kinds)
    if (descr == k.descr) kind = &k;
  if (!kind) throw Error(file.string() + ": element type " + descr + " is not supported");
  MultiArrayPtr array = MultiArray::make(shape, kind->type);
  const auto count = static_cast<std::size_t>(array->count());
  std::vector<char> bytes(count * kind->size);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    throw Error(file.string() + ": fewer values than its shape holds");
  if (descr == "<i8" || descr == "|i1" || descr == "|u1" || descr == "|b1") {
    auto* out = array->dataAs<std::int32_t>();
    for (std::size_t i = 0; i < count; ++i) {
      std::int64_t v = 0;
      if (descr == "<i8")
        std::memcpy(&v, bytes.data() + 8 * i, 8);
      else if (descr == "|i1")
        v = static_cast<std::int8_t>(bytes[i]);
      else
        v = static_cast<std::uint8_t>(bytes[i]);
      // Values outside int32 are held at its limits instead of wrapping: 3000000000 becomes
      // 2147483647.
      out[i] = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                                  std::numeric_limits<std::int32_t>::max()));
    }
  } else if (!bytes.empty()) {
    std::memcpy(array->data(), bytes.data(), bytes.size());
  }
  return array;
}

void write(const std::filesystem::path& file, const MultiArray& array) {
  std::string shape = "(";
  for (std::size_t i = 0; i < array.shape().size(); ++i) shape += std::to_string(array.shape()[i]) + ", ";
  // Removes the last ", " only from two dimensions up: {2, 3} gives "(2, 3)", but {5} keeps "(5,
  // )", since the comma is what makes it a tuple.
  if (array.shape().size() > 1) shape.erase(shape.size() - 2);
  shape += ")";
  std::string header =
      "{'descr': '" + descriptor(array.dataType()) + "', 'fortran_order': False, 'shape': " + shape + ", }";
  // Magic, version, length and header padded with spaces to 64 bytes, ending in a newline.
  const std::size_t total = (10 + header.size() + 1 + 63) / 64 * 64;
  // For a header text of 60 characters the total is 128, so 57 spaces and the newline bring the
  // header to 118 bytes after the 10 before it.
  header.append(total - 10 - header.size() - 1, ' ');
  header += '\n';
  // A contiguous copy in the array's own type.
  const MultiArrayPtr contiguous = MultiArray::make(array.shape(), array.dataType());
  contiguous->copyFrom(array);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(kMagic, 6);
  const char version[2] = {1, 0};
  out.write(version, 2);
  const auto length = static_cast<std::uint16_t>(header.size());
  out.write(reinterpret_cast<const char*>(&length), 2);
  out << header;
  out.write(
      static_cast<const char*>(contiguous->data()),
      static_cast<std::streamsize>(static_cast<std::size_t>(contiguous->count()) * elementSize(array.dataType())));
  // Stream errors stick, so this one check also covers a failed open and the earlier writes.
  if (!out) throw Error("cannot write " + file.string());
}

}  // namespace mlrt::npy
