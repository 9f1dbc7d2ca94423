// The native desktop layer: plain C functions with the prefix td_ that the
// Windows desktop calls for capture, displays, modes, input, the cursor, the
// input desktop, the session lock and the clipboard owner thread. Results are
// what Windows would give: HRESULTs, Windows error codes (0 = success), 1/0
// flags or counts; the layer writes no texts.
//
//   td_capture* c = td_capture_new();
//   td_capture_select(c, displayId);
//   double damage;
//   if (td_capture_next(c, 0, &damage) == 1) { int w, h; td_capture_size(c, &w, &h); ... }
//   td_capture_free(c);
//
// Two backings are linked in by choice of CMake target: tavilo::td_x11 (an X
// server: XShm, XDamage, XTest, XFixes, RandR for displays and modes) and
// tavilo::td_fake (scripted, see fake_td.h). Windows state that X has no
// counterpart for (input desktops, the session lock, refused input) lives in
// the shared state of windows_state.h in both, which may also lay a display
// topology and a mode table over the backing's. Buffers that the layer hands out
// are released with td_free.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// HRESULTs and Windows error codes that callers see.
#define TD_DXGI_ERROR_WAIT_TIMEOUT ((int32_t)0x887A0027)
#define TD_DXGI_ERROR_ACCESS_LOST ((int32_t)0x887A0026)
#define TD_DXGI_ERROR_NOT_FOUND ((int32_t)0x887A0002)
#define TD_E_ACCESSDENIED ((int32_t)0x80070005)
#define TD_ERROR_ACCESS_DENIED 5
#define TD_ERROR_INVALID_DATA 13
#define TD_ERROR_GEN_FAILURE 31
#define TD_ERROR_NOT_SUPPORTED 50
#define TD_ERROR_BUSY 170
#define TD_ERROR_TIMEOUT 1460

// Input flags (SendInput's).
#define TD_MOUSEEVENTF_MOVE 0x0001
#define TD_MOUSEEVENTF_LEFTDOWN 0x0002
#define TD_MOUSEEVENTF_LEFTUP 0x0004
#define TD_MOUSEEVENTF_RIGHTDOWN 0x0008
#define TD_MOUSEEVENTF_RIGHTUP 0x0010
#define TD_MOUSEEVENTF_MIDDLEDOWN 0x0020
#define TD_MOUSEEVENTF_MIDDLEUP 0x0040
#define TD_MOUSEEVENTF_XDOWN 0x0080
#define TD_MOUSEEVENTF_XUP 0x0100
#define TD_MOUSEEVENTF_WHEEL 0x0800
#define TD_MOUSEEVENTF_HWHEEL 0x1000
#define TD_MOUSEEVENTF_VIRTUALDESK 0x4000
#define TD_MOUSEEVENTF_ABSOLUTE 0x8000
#define TD_KEYEVENTF_EXTENDEDKEY 0x1
#define TD_KEYEVENTF_KEYUP 0x2
#define TD_KEYEVENTF_UNICODE 0x4
#define TD_KEYEVENTF_SCANCODE 0x8
#define TD_VK_PAUSE 0x13
#define TD_VK_NUMLOCK 0x90

typedef struct td_capture td_capture;
typedef struct td_clipboard td_clipboard;

typedef struct td_display_info {
  int32_t id;  // FNV-1a of the device name's UTF-16 units, low 31 bits, 0 -> 1
  int32_t x, y;
  int32_t width, height;
  int32_t scale;     // (dpi + 48) / 96
  int32_t rotation;  // 0, 90, 180, 270
  int32_t primary;   // 1 when at (0, 0)
  uint16_t name[64];
} td_display_info;

void td_free(void* p);

// --- Capture (one thread at a time per record). ---
td_capture* td_capture_new(void);
void td_capture_free(td_capture* c);
void td_capture_select(td_capture* c, int32_t id);
// 1 new picture staged (damage written), 0 nothing new, negative HRESULT.
int32_t td_capture_next(td_capture* c, uint32_t timeout_ms, double* damage);
int32_t td_capture_size(td_capture* c, int32_t* width, int32_t* height);
// dst holds width*height*4 bytes of the size last reported.
int32_t td_capture_read(td_capture* c, uint8_t* dst);
// The picture td_capture_read would copy, where it lies: its first row and
// the bytes from one row to the next. Read only, and valid until the next
// td_capture_next, td_capture_select or td_capture_free. 0 when there is no
// picture or it has to be turned (a rotated display): td_capture_read then.
int32_t td_capture_view(td_capture* c, const uint8_t** pixels, int32_t* pitch);
// width*height BGRx pixels of the screen rectangle at (x, y); 0 or an error.
uint32_t td_gdi_capture(uint8_t* dst, int32_t x, int32_t y, int32_t width, int32_t height);
// The rows of the screen rectangle at (x, y) that changed since the previous
// call for the same rectangle, as the screen itself reports its drawing: 1
// with [*top, *bottom) (empty when nothing changed), 0 when that can't be
// told (a screen without such reports, the first call, another rectangle):
// the caller then copies the whole rectangle and compares.
int32_t td_gdi_damage(int32_t x, int32_t y, int32_t width, int32_t height, int32_t* top, int32_t* bottom);

// The name of the capture the backing uses, for the status ("DXGI Desktop
// Duplication" on Windows); a static text.
const char* td_capture_method(void);

// --- Displays and modes. ---
int32_t td_displays(td_display_info* out, int32_t capacity);
void td_primary_size(int32_t* width, int32_t* height);
uint32_t td_primary_name(uint16_t* buf, int32_t capacity);
void td_virtual_screen(int32_t* x, int32_t* y, int32_t* width, int32_t* height);
// Entries of three int32: width, height, refresh.
int32_t td_display_modes(int32_t* modes, int32_t capacity);
uint32_t td_current_display_mode(int32_t* width, int32_t* height, int32_t* refresh);
int32_t td_display_resized(void);
uint32_t td_resize_display_mode(int32_t width, int32_t height, int32_t refresh);
uint32_t td_restore_display_mode(void);
int32_t td_dpi_aware(void);

// --- Input and cursor. ---
int32_t td_mouse(uint32_t flags, int32_t dx, int32_t dy, int32_t data);
int32_t td_key(uint16_t vk, uint16_t scan, uint32_t flags);
uint32_t td_last_error(void);
int32_t td_num_lock(void);
int32_t td_pointer(int32_t* x, int32_t* y);
int32_t td_set_cursor_pos(int32_t x, int32_t y);
// 1 and the shown cursor's handle (0 when hidden), or 0.
int32_t td_cursor_current(uintptr_t* handle);
// 1 with colour (may be null for monochrome) and mask buffers, or 0.
int32_t td_cursor_bits(uintptr_t handle, int32_t* width, int32_t* height, int32_t* hot_x,
                       int32_t* hot_y, uint32_t** colour, uint32_t** mask);
int32_t td_wake(void);

// --- Change watch: sleeps until the screen or the pointer changes. ---
// What a capture loop waits on between changes instead of asking at the
// frame rate (Windows: a desktop duplication's wait that also returns on
// pointer moves). Wait and free from one thread; interrupt from any.
typedef struct td_change_watch td_change_watch;
// Null when there is no screen to watch.
td_change_watch* td_change_watch_new(void);
void td_change_watch_free(td_change_watch* w);
// 1 when the screen may have changed or the pointer moved since the last
// call that returned 1 (changes close together count once); 0 after the
// timeout or an interrupt; a negative HRESULT when the watch broke.
int32_t td_change_watch_wait(td_change_watch* w, uint32_t timeout_ms);
// Ends the wait in progress, or the next one, at once.
void td_change_watch_interrupt(td_change_watch* w);

// --- Input desktop and session. ---
uint32_t td_attach_input_desktop(uint16_t* name, int32_t capacity);
int32_t td_session_unlocked(uint32_t session);
// 1 when a locked session's lock screen is drawn on the input desktop itself
// (a screen locker on the display), 0 when it is a sign-in desktop of its own
// that a key press on the lock screen brings up.
int32_t td_lock_screen_on_input_desktop(void);

// --- Clipboard owner thread. ---
td_clipboard* td_clipboard_new(void);
void td_clipboard_free(td_clipboard* c);
uint32_t td_clipboard_set(td_clipboard* c, const uint16_t* text, uint64_t length, uint32_t* before,
                          uint32_t* after);
int32_t td_clipboard_get(td_clipboard* c, uint64_t limit, uint16_t** text, uint64_t* length);
uint32_t td_clipboard_set_image(td_clipboard* c, const uint8_t* png, uint64_t png_length,
                                const uint8_t* dib, uint64_t dib_length, uint32_t* before,
                                uint32_t* after);
int32_t td_clipboard_get_image(td_clipboard* c, uint8_t** data, uint64_t* length, int32_t* is_png);
uint32_t td_clipboard_sequence(void);

// --- Connection notice (one per process; see notice_window.h). ---
// 0 when the bar is up and visible; 170 when an earlier notice thread did not
// end; 1460 when the thread reported nothing within 5 s; else the Windows
// error of the step that failed.
uint32_t td_notice_show(void);
// Closes the notice and waits up to 3 s for its thread.
void td_notice_hide(void);
// 1 while the notice counts as visible (shown, or hidden only because the
// owner has control of their own), else 0.
int32_t td_notice_visible(void);
// 1 while the notice counts as visible and, unless it is hidden for the
// owner, the person can see it now; 0 while another program keeps it unmapped,
// moved away or covered (the notice puts it back at once).
int32_t td_notice_seen(void);
// Passes both flags to the window; td_notice_visible, or 0 when the window did
// not answer within 1 s (the notice then counts as gone).
int32_t td_notice_owner_control(int32_t owner_control, int32_t keep_visible);

#ifdef __cplusplus
}
#endif
