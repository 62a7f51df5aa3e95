/*
 * Releases the plain records handed to the host, freeing the strings before the block that points
 * to them.
 */
#include "filetransfer/ftd_api_records.h"

#include <cstdlib>

extern "C" {

void FreeTransportItemList(transportitem* list) {
  while (list != nullptr) {
    // Read before the node is freed, since its memory must not be touched afterwards.
    transportitem* next = list->next;
    free(list->name);
    free(list->type);
    free(list->source_url);
    free(list->target_url);
    free(list);
    list = next;
  }
}

void __FreeSessionInfo(sessioninfo* info) {
  if (info == nullptr) return;
  free(info->status);
  free(info->session_id);
  free(info->friendly_name);
  free(info->description);
  free(info->transport_description);
  free(info);
}

}  // extern "C"
