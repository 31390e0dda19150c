# Compiled-in configuration. Production values are the defaults; tests and the local
# demo configure their own. Nothing here is read from the environment at run time.
set(BRANTOVER_API_BASE "https://api.brantover.net/" CACHE STRING "Backend base address")
set(BRANTOVER_API_HOST "api.brantover.net" CACHE STRING "Production API host name")
set(BRANTOVER_API_FALLBACK "203.0.113.10:443" CACHE STRING "Fixed IPv4 address and port of the API host")
set(BRANTOVER_VERSION "0.1.17" CACHE STRING "Launcher version")
set(BRANTOVER_APP_IDENTIFIER "net.brantover.launcher" CACHE STRING "Application identifier")
# The launcher executable's file name: in the build tree and inside the application
# bundle (Contents/MacOS/NAME), and the name the installed launcher checks it runs as.
set(BRANTOVER_EXECUTABLE_NAME "tindervalley-launcher" CACHE STRING "File name of the launcher executable")
set(BRANTOVER_RELEASE_CHANNEL "alpha-macos-aarch64" CACHE STRING "Game release channel")
set(BRANTOVER_RELEASE_PUBLIC_KEY "c6089038c368a0fa4e4a310e77c8b57198153d1c8d0114bfd65182985c76bbca"
    CACHE STRING "Ed25519 public key of game releases (hex)")
set(BRANTOVER_UPDATE_PUBLIC_KEY "263c0e394064f132c6f33c37824a05cc9931a662c6a05cc94945298458b26edc"
    CACHE STRING "Ed25519 public key of launcher updates (hex)")
set(BRANTOVER_TELEGRAM_LINK "https://t.me/brantover_bot" CACHE STRING "Community link: Telegram bot")
set(BRANTOVER_TELEGRAM_HOST "t.me" CACHE STRING "Host of Telegram's bot deep links")
set(BRANTOVER_TEXTURE_HOST "textures.minecraft.net" CACHE STRING "Host of the game vendor's skin textures")
set(BRANTOVER_DISCORD_LINK "https://discord.gg/brantover" CACHE STRING "Community link: Discord invite")
set(BRANTOVER_DISCORD_CLIENT_ID "1300000000000000000" CACHE STRING "Discord presence application id")
# Empty in production: every https client trusts the system's roots only. Test and demo
# builds name a PEM file of their own authority, whose text is compiled in and trusted
# instead by the self-update client and the backend's clients alike.
set(BRANTOVER_UPDATE_ROOTS "" CACHE FILEPATH "PEM roots the https clients trust in place of the system's (test and demo builds)")

# Build label: platform, branch, short commit, date.
find_package(Git QUIET)
set(_branch "local")
set(_commit "0000000")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _b OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rb)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _c OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rb EQUAL 0 AND NOT _b STREQUAL "" AND NOT _b STREQUAL "HEAD")
    set(_branch "${_b}")
  endif()
  if(_rc EQUAL 0 AND _c MATCHES "^[0-9a-f]+$")
    set(_commit "${_c}")
  endif()
endif()
string(TIMESTAMP _date "%Y%m%d" UTC)
set(BRANTOVER_BUILD_LABEL "macos-arm64-${_branch}-${_commit}-${_date}" CACHE STRING "Build label")

# brantover_settings_source(OUT PREFIX): writes a settings source from the variables
# PREFIX_API_BASE, PREFIX_API_HOST, ... into OUT.
function(brantover_settings_source out prefix)
  foreach(key API_BASE API_HOST API_FALLBACK VERSION BUILD_LABEL APP_IDENTIFIER RELEASE_CHANNEL
          RELEASE_PUBLIC_KEY UPDATE_PUBLIC_KEY TELEGRAM_LINK TELEGRAM_HOST TEXTURE_HOST DISCORD_LINK
          DISCORD_CLIENT_ID DEVELOPMENT EXECUTABLE_NAME)
    set(S_${key} "${${prefix}_${key}}")
  endforeach()
  # The roots file's text as one C++ string literal body (PEM holds no quote or backslash).
  set(S_UPDATE_ROOTS "")
  if(${prefix}_UPDATE_ROOTS)
    file(READ "${${prefix}_UPDATE_ROOTS}" _pem)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${${prefix}_UPDATE_ROOTS}")
    string(FIND "${_pem}" "\"" _quote)
    string(FIND "${_pem}" "\\" _backslash)
    if(NOT _pem MATCHES "^-----BEGIN CERTIFICATE-----" OR _quote GREATER -1 OR _backslash GREATER -1)
      message(FATAL_ERROR "${${prefix}_UPDATE_ROOTS} is not a PEM file of certificates")
    endif()
    string(REPLACE "\n" "\\n" S_UPDATE_ROOTS "${_pem}")
  endif()
  if(S_DEVELOPMENT)
    set(S_DEVELOPMENT true)
  else()
    set(S_DEVELOPMENT false)
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.cpp.in ${out} @ONLY)
endfunction()

set(BRANTOVER_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
brantover_settings_source(${BRANTOVER_GENERATED_DIR}/build_settings.cpp BRANTOVER)
add_library(brantover_settings STATIC ${BRANTOVER_GENERATED_DIR}/build_settings.cpp)
target_include_directories(brantover_settings PUBLIC ${CMAKE_SOURCE_DIR}/src)
