// Addresses and links through the IP helper's change notifications: one for interfaces (a link
// up or down, its settings) and one for unicast addresses, both cancelled before the watch is
// gone. The two clocks are the unbiased interrupt time, which leaves out time asleep, and the
// tick count, which includes it.
#include <winsock2.h>
#include <ws2ipdef.h>
// After winsock2.h, which defines their types.
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <utility>

#include "base/strings.h"
#include "base/text_windows.h"
#include "client/net_watch.h"
#include "client/tunnel.h"

namespace qv::client {

namespace {

// The adapter's alias is its name: changes of this computer's own tunnel adapter are no change.
bool IsTunnel(const NET_LUID& luid) {
  wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
  if (ConvertInterfaceLuidToAlias(&luid, alias, std::size(alias)) != NO_ERROR) return false;
  return EqualFoldAscii(Utf8FromWide(alias), kAdapterName);
}

class IpHelperWatch final : public Watch {
 public:
  explicit IpHelperWatch(NetChanged changed) : changed_(std::move(changed)) {}
  ~IpHelperWatch() override {
    // Each cancel waits for a callback that is running to return.
    if (interfaces_ != nullptr) CancelMibChangeNotify2(interfaces_);
    if (addresses_ != nullptr) CancelMibChangeNotify2(addresses_);
  }
  IpHelperWatch(const IpHelperWatch&) = delete;
  IpHelperWatch& operator=(const IpHelperWatch&) = delete;

  Result<void> Start() {
    if (DWORD err = NotifyIpInterfaceChange(AF_INET, &OnInterface, this, FALSE, &interfaces_);
        err != NO_ERROR) {
      interfaces_ = nullptr;
      return Fail("watch network: NotifyIpInterfaceChange: " + SystemMessage(err));
    }
    if (DWORD err = NotifyUnicastIpAddressChange(AF_INET, &OnAddress, this, FALSE, &addresses_);
        err != NO_ERROR) {
      addresses_ = nullptr;
      return Fail("watch network: NotifyUnicastIpAddressChange: " + SystemMessage(err));
    }
    return Ok();
  }

 private:
  static void WINAPI OnInterface(void* self, MIB_IPINTERFACE_ROW* row, MIB_NOTIFICATION_TYPE) {
    if (row != nullptr && IsTunnel(row->InterfaceLuid)) return;
    static_cast<IpHelperWatch*>(self)->changed_("links changed");
  }
  static void WINAPI OnAddress(void* self, MIB_UNICASTIPADDRESS_ROW* row, MIB_NOTIFICATION_TYPE) {
    if (row != nullptr && IsTunnel(row->InterfaceLuid)) return;
    static_cast<IpHelperWatch*>(self)->changed_("addresses changed");
  }

  const NetChanged changed_;
  HANDLE interfaces_ = nullptr;
  HANDLE addresses_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Watch>> WatchNetwork(NetChanged changed) {
  auto w = std::make_unique<IpHelperWatch>(std::move(changed));
  if (auto r = w->Start(); !r) return Fail(r.error());
  return std::unique_ptr<Watch>(std::move(w));
}

ClockReadings ReadClocks() {
  ClockReadings r;
  ULONGLONG unbiased = 0;  // in 100-nanosecond units
  QueryUnbiasedInterruptTime(&unbiased);
  r.awake = std::chrono::duration_cast<Clock::Duration>(
      std::chrono::duration<ULONGLONG, std::ratio<1, 10000000>>(unbiased));
  r.total =
      std::chrono::duration_cast<Clock::Duration>(std::chrono::milliseconds(GetTickCount64()));
  return r;
}

}  // namespace qv::client
