# The owner bridge: the owner helper in the owner's session and the broker's bridge to it.
agent_library(NAME agent_userdata
  SRCS userdata_records.cpp userdata_auth.cpp userdata_clipboard.cpp userdata_console_switch.cpp
    userdata_owner_session.cpp userdata_helper.cpp userdata_client.cpp userdata_bridge.cpp
    userdata_transports.cpp userdata_owner_desktop.cpp userdata_timers.cpp
  DEPS tavilo::base tavilo::env tavilo::consolewindows tavilo::desktop tavilo::terminal tavilo::transfer
    tavilo::platform_identities tavilo::platform_session tavilo::platform_folders tavilo::platform_security tavilo::platform_wts tavilo::td_core)

agent_test(NAME userdata_test
  SRCS userdata_records_test.cpp userdata_timers_test.cpp userdata_helper_test.cpp userdata_bridge_test.cpp
    userdata_owner_session_test.cpp
  DEPS tavilo::agent_userdata tavilo::desktop tavilo::desktop_fake tavilo::terminal_fake tavilo::td_fake
    tavilo::platform_token_fake tavilo::platform_console tavilo::platform_wts_fake)
