// The interface events and lists the application reaches through the core:
// each forwards to the network layer and keeps nothing of its own.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/framework_core.h"
#include "log/kel_log.h"
#include "network/net_info.h"
#include "network/network_layer.h"

namespace kel_upnp {
namespace framework_core {

using kel_utils::log::FRAMEWORK_CONTROLLER;
using kel_utils::log::LEVEL_ERROR;

namespace nl = network_layer;

namespace {

// A malloc'ed copy, or null when it cannot be allocated.
char* Copy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

int NotifyNICAdded(const std::string& name, const std::string& ip, const std::string& netmask) {
  return nl::NotifyNICAdded(name, ip, netmask);
}

int NotifyNICRemoved(const std::string& name) { return nl::NotifyNICRemoved(name); }

int ConfigureApplicationOnInterface(const char* interface_name) {
  if (interface_name == nullptr) {
    KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_ERROR, "Invalid Params!!!");
    return BX_FC_SUCCESS;
  }
  std::string name(interface_name);
  nl::ConfigureNetworkInterface(name, true);
  return BX_FC_SUCCESS;
}

int ConfigureApplicationOnAllInterfaces() {
  std::vector<nl::NetInfo> known;
  nl::GetNetworkInterfaces(&known);
  for (nl::NetInfo& info : known) nl::ConfigureNetworkInterface(info.interface_name, true);
  nl::ConfigureOnAllNetworkInterfaces(true);
  return BX_FC_SUCCESS;
}

int GetAvailableNetworkInterfaces(NetworkInfo** out) {
  // A list already there stays the caller's: replacing it would lose it.
  if (out == nullptr || *out != nullptr) return BX_FC_FAILURE;
  std::vector<nl::NetInfo> active;
  nl::GetActiveSelectedNetworkInterfaces(&active);
  if (active.empty()) return BX_FC_FAILURE;
  NetworkInfo** tail = out;
  for (const nl::NetInfo& info : active) {
    NetworkInfo* node = static_cast<NetworkInfo*>(std::malloc(sizeof(NetworkInfo)));
    if (node == nullptr) {
      KEL_LOG(FRAMEWORK_CONTROLLER, LEVEL_ERROR, "Memory allocation failed!");
      FreeInterfaceList(*out);
      *out = nullptr;
      return BX_FC_FAILURE;
    }
    node->name = Copy(info.interface_name);
    node->ip = Copy(info.ip_address);
    node->next = nullptr;
    *tail = node;
    tail = &node->next;
  }
  return BX_FC_SUCCESS;
}

void FreeInterfaceList(NetworkInfo* list) {
  while (list != nullptr) {
    NetworkInfo* next = list->next;
    std::free(list->name);
    std::free(list->ip);
    std::free(list);
    list = next;
  }
}

}  // namespace framework_core
}  // namespace kel_upnp
