#include "testutil/raw_exchange.h"

#include <array>
#include <functional>
#include <utility>

// After <utility>: this Boost version's asio uses std::exchange without including it.
#include <boost/asio.hpp>

namespace qv::testutil {

std::string RawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds within) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
  std::string got;
  std::array<char, 4096> chunk{};
  std::function<void()> more = [&] {
    s.async_read_some(asio::buffer(chunk), [&](boost::system::error_code e, size_t n) {
      got.append(chunk.data(), n);
      if (!e) more();
    });
  };
  more();
  io.run_for(within);
  return got;
}

}  // namespace qv::testutil
