// A sender's item descriptor is escaped XML naming the items to fetch.
// Whatever the input, parsing ends, gives the same items every time, appends
// to what the list held, and every item it gives is fresh (no download, no
// progress), has a size within 0 and INT64_MAX, and a target that follows
// the naming rule: the name, with ".dat" when it has no '.', or
// "received.dat" without a name.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "filetransfer/file_transport_handler.h"
#include "fuzz_support.h"

using filesharedevice::ftd::FileTransportHandler;
using filesharedevice::ftd::ItemDescriptor;
using filesharedevice::ftd::ItemList;
using kel_fuzz::Check;

namespace {

bool Same(const ItemDescriptor& a, const ItemDescriptor& b) {
  return a.name == b.name && a.type == b.type && a.source_url == b.source_url &&
         a.target == b.target && a.length == b.length;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string descriptor(reinterpret_cast<const char*>(data), size);
  ItemList items;
  FileTransportHandler::ParseItemDescriptor(descriptor, items);
  for (const auto& item : items) {
    Check(item->client_id == -1 && item->received_bytes == 0 && item->progress_percent == -1);
    Check(item->length >= 0);
    if (item->name.empty()) {
      Check(item->target == "received.dat");
    } else if (item->name.find('.') == std::string::npos) {
      Check(item->target == item->name + ".dat");
    } else {
      Check(item->target == item->name);
    }
  }
  ItemList again;
  again.push_back(boost::make_shared<ItemDescriptor>());
  FileTransportHandler::ParseItemDescriptor(descriptor, again);
  Check(again.size() == items.size() + 1);
  auto other = ++again.begin();
  for (const auto& item : items) Check(Same(*item, **other++));
  return 0;
}
