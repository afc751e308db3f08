#include "sdk/common/body_istream.h"

#include <stdexcept>
#include <string>

namespace tolvex::sdk {

BodyIStream::BodyIStream(BodyReader& body) : std::istream(nullptr), buf_(body) { rdbuf(&buf_); }

BodyIStream::Buf::int_type BodyIStream::Buf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!error.ok()) throw std::runtime_error(std::string(error.message()));
  absl::StatusOr<size_t> n = body.Read(data, sizeof(data));
  if (!n.ok()) {
    error = n.status();
    // The istream turns an exception of its buffer into badbit, which the reader checks.
    throw std::runtime_error(std::string(error.message()));
  }
  if (*n == 0) return traits_type::eof();
  setg(data, data, data + *n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace tolvex::sdk
