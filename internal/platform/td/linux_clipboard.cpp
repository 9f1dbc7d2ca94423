// X11 clipboard owner thread.
#include "internal/platform/td/td.h"

extern "C" {
td_clipboard* td_clipboard_new(void) { return nullptr; }
void td_clipboard_free(td_clipboard*) {}
uint32_t td_clipboard_set(td_clipboard*, const uint16_t*, uint64_t, uint32_t* before, uint32_t* after) {
  *before = *after = 0;
  return TD_ERROR_GEN_FAILURE;
}
int32_t td_clipboard_get(td_clipboard*, uint64_t, uint16_t** text, uint64_t* length) {
  *text = nullptr;
  *length = 0;
  return 0;
}
uint32_t td_clipboard_set_image(td_clipboard*, const uint8_t*, uint64_t, const uint8_t*, uint64_t,
                                uint32_t* before, uint32_t* after) {
  *before = *after = 0;
  return TD_ERROR_GEN_FAILURE;
}
int32_t td_clipboard_get_image(td_clipboard*, uint8_t** data, uint64_t* length, int32_t* is_png) {
  *data = nullptr;
  *length = 0;
  *is_png = 0;
  return 0;
}
uint32_t td_clipboard_sequence(void) { return 0; }
}
