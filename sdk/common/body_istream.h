// A std::istream view of an SDK body stream, with a fixed buffer, so that a response body can
// be copied into a file or the store without being held whole.
#pragma once

#include <istream>
#include <streambuf>

#include "absl/status/status.h"
#include "sdk/common/http.h"

namespace tolvex::sdk {

// A read error of the body sets the stream's badbit and is kept in error(). The body is not
// closed by the stream.
class BodyIStream final : public std::istream {
 public:
  explicit BodyIStream(BodyReader& body);
  // The body's read error; OK while none happened.
  const absl::Status& error() const { return buf_.error; }

 private:
  struct Buf final : std::streambuf {
    explicit Buf(BodyReader& b) : body(b) {}
    int_type underflow() override;
    BodyReader& body;
    absl::Status error;
    char data[32 * 1024];
  };
  Buf buf_;
};

}  // namespace tolvex::sdk
