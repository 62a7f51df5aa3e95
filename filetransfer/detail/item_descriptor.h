// The item descriptor of TransportItem and TransportItems: the items a
// sender offers, read from its escaped XML.
#ifndef KEL_FILETRANSFER_DETAIL_ITEM_DESCRIPTOR_H
#define KEL_FILETRANSFER_DETAIL_ITEM_DESCRIPTOR_H

#include <string>

#include "filetransfer/ftd_records.h"

namespace filesharedevice {
namespace ftd {
namespace detail {

// Appends the items of an escaped item descriptor ("Item" elements, each
// with Name, Type, Length and Location/SourceURL); malformed input adds
// nothing, an item with a bad Length is dropped alone.
void ParseItemDescriptor(const std::string& descriptor, ItemList& items);

// Sets the item's target from its name: the name, with ".dat" when it has
// no extension, "received.dat" when it has none at all.
void PreProcessItemFilePath(ItemDescriptor& item);

}  // namespace detail
}  // namespace ftd
}  // namespace filesharedevice

#endif
