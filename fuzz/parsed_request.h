// The input of the targets that read one request as a listener gets it: the
// whole input parsed in one packet, as the TCP session does.
#ifndef KEL_FUZZ_PARSED_REQUEST_H
#define KEL_FUZZ_PARSED_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "split_input.h"
#include "utils/http_info.h"
#include "utils/http_parser.h"

namespace kel_fuzz {

// Inputs beyond this are skipped: a session refuses larger bodies anyway.
constexpr std::size_t kMaxRequestInput = 1 << 20;

// The message as far as the bytes take it; null for an empty or oversized input.
inline boost::shared_ptr<kel_upnp::utils::HTTPInfo> ParseRequest(const std::uint8_t* data,
                                                                 std::size_t size) {
  if (size == 0 || size > kMaxRequestInput) return boost::shared_ptr<kel_upnp::utils::HTTPInfo>();
  std::unique_ptr<char[]> packet = CopyPacket(data, size);
  auto request = boost::make_shared<kel_upnp::utils::HTTPInfo>();
  kel_upnp::utils::HTTPParser::Parse(packet.get(), static_cast<unsigned>(size), request);
  return request;
}

}  // namespace kel_fuzz

#endif
