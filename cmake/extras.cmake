# The desktop shell (GTK 3 + WebKitGTK), the page built from web/ and its embedded table.
# brantover_core stays free of GTK: only brantover_shell and the tools below use it.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(GDKPIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)

set(BRANTOVER_AUTHORS "BRANTOVER Team" CACHE STRING "Authors named in the package information")
target_link_libraries(brantover_core PUBLIC PkgConfig::BROTLIDEC)
target_compile_definitions(brantover_core PRIVATE BRANTOVER_AUTHORS="${BRANTOVER_AUTHORS}")

# The page: npm builds web/ into this build folder's own page/ whenever a file of web/
# changes, so build folders with other settings never serve or embed each other's page.
set(BRANTOVER_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(BRANTOVER_PAGE_DIR ${CMAKE_BINARY_DIR}/page)
file(GLOB_RECURSE BRANTOVER_WEB_INPUTS CONFIGURE_DEPENDS
  ${BRANTOVER_WEB_DIR}/src/* ${BRANTOVER_WEB_DIR}/public/*)
list(APPEND BRANTOVER_WEB_INPUTS
  ${BRANTOVER_WEB_DIR}/index.html ${BRANTOVER_WEB_DIR}/package.json ${BRANTOVER_WEB_DIR}/package-lock.json
  ${BRANTOVER_WEB_DIR}/vite.config.ts ${BRANTOVER_WEB_DIR}/tsconfig.json)
# The page's build settings: a change of one rebuilds the page.
string(REGEX REPLACE "^https://([^/:]+).*$" "\\1" BRANTOVER_TELEGRAM_HOST "${BRANTOVER_TELEGRAM_LINK}")
set(BRANTOVER_WEB_SETTINGS ${CMAKE_BINARY_DIR}/web-settings.txt)
file(CONFIGURE OUTPUT ${BRANTOVER_WEB_SETTINGS} CONTENT
  "${BRANTOVER_API_BASE}\n${BRANTOVER_TELEGRAM_LINK}\n${BRANTOVER_DISCORD_LINK}\n")
list(APPEND BRANTOVER_WEB_INPUTS ${BRANTOVER_WEB_SETTINGS} ${BRANTOVER_WEB_DIR}/scripts/deps-current.mjs)
set(BRANTOVER_WEB_STAMP ${CMAKE_BINARY_DIR}/web-build.stamp)
add_custom_command(
  OUTPUT ${BRANTOVER_WEB_STAMP}
  BYPRODUCTS ${BRANTOVER_PAGE_DIR}/index.html
  COMMAND sh -c "node scripts/deps-current.mjs || npm ci --no-audit --no-fund"
  COMMAND ${CMAKE_COMMAND} -E env
          VITE_BRANTOVER_API_BASE=${BRANTOVER_API_BASE}
          VITE_BRANTOVER_TELEGRAM_LINK=${BRANTOVER_TELEGRAM_LINK}
          VITE_BRANTOVER_DISCORD_LINK=${BRANTOVER_DISCORD_LINK}
          VITE_BRANTOVER_TELEGRAM_HOST=${BRANTOVER_TELEGRAM_HOST}
          npm run build --silent -- --outDir ${BRANTOVER_PAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${BRANTOVER_WEB_STAMP}
  WORKING_DIRECTORY ${BRANTOVER_WEB_DIR}
  DEPENDS ${BRANTOVER_WEB_INPUTS}
  COMMENT "Building the page into page/"
  VERBATIM)

# The generator runs at build time on this machine; it needs no sanitizers.
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp ${CMAKE_SOURCE_DIR}/src/shell/core/script_hashes.cpp)
target_include_directories(embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_property(TARGET embed_assets PROPERTY COMPILE_OPTIONS -Wall -Wextra -Wpedantic)
set_property(TARGET embed_assets PROPERTY LINK_OPTIONS "")
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLIENC PkgConfig::GDKPIXBUF OpenSSL::Crypto)

set(BRANTOVER_EMBEDDED_SOURCE ${BRANTOVER_GENERATED_DIR}/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${BRANTOVER_EMBEDDED_SOURCE}
  COMMAND embed_assets ${BRANTOVER_PAGE_DIR} ${CMAKE_SOURCE_DIR}/icons/128x128.png ${BRANTOVER_EMBEDDED_SOURCE}
  DEPENDS embed_assets ${BRANTOVER_WEB_STAMP} ${CMAKE_SOURCE_DIR}/icons/128x128.png
  COMMENT "Embedding the page and the icon"
  VERBATIM)
add_library(brantover_assets STATIC ${BRANTOVER_EMBEDDED_SOURCE})
target_include_directories(brantover_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)

file(GLOB BRANTOVER_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(brantover_shell STATIC ${BRANTOVER_SHELL_SOURCES})
target_link_libraries(brantover_shell PUBLIC
  brantover_core brantover_assets PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::LIBNOTIFY)

set(BRANTOVER_LAUNCHER_EXTRA_LIBS brantover_shell brantover_assets)
# Suites that need the shell or the embedded page link them too.
set(BRANTOVER_SUITE_LIBS_window_test brantover_shell brantover_assets)
set(BRANTOVER_SUITE_LIBS_launch_window_test brantover_shell brantover_assets)
set(BRANTOVER_SUITE_LIBS_shell_assets_test brantover_assets PkgConfig::BROTLIENC)
