# SPDX-License-Identifier: MIT
# What every build of the library starts from, the main one and the fuzz
# one alike: its sources and yyjson (0.10 or later, as Debian 13 ships it) as
# the target yyjson::yyjson.
set(CLIPSTORE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../source)
set(CLIPSTORE_SOURCES
  ${CLIPSTORE_SOURCE_DIR}/clip.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_cpu.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_file_write.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_files.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_hash.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_index_read.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_index_save.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_index_write.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_json.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_names.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_read_index.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_saved_entries.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_search.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_span_check.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_span_decode.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_store.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_string_scan.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_strings.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_utf8.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_written_ahead.cpp
  ${CLIPSTORE_SOURCE_DIR}/clip_util.cpp)

find_package(yyjson 0.10 CONFIG QUIET)
if(NOT yyjson_FOUND)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(YYJSON REQUIRED IMPORTED_TARGET yyjson>=0.10)
  add_library(yyjson::yyjson ALIAS PkgConfig::YYJSON)
endif()
