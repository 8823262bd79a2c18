# kv_embed_version_info(<target>
#     [COMPANY_NAME <text>] [FILE_DESCRIPTION <text>] [FILE_VERSION <text>]
#     [INTERNAL_NAME <text>] [LEGAL_COPYRIGHT <text>] [LEGAL_TRADEMARKS <text>]
#     [ORIGINAL_FILENAME <text>] [PRODUCT_NAME <text>] [PRODUCT_VERSION <text>]
#     [COMMENTS <text>] [LANGUAGE <hex4>] [CODEPAGE <hex4>])
#
# Embeds a version block into the executable or shared library <target>: an ELF section
# ".kv_version_info" that TKVAppInfo::GetFileInfo reads back from the file. The block is the
# 14 bytes "KVVERSIONINFO\0", then pairs of zero-terminated UTF-8 texts (path, value), ended by
# an empty path:
#   \VarFileInfo\Translation            eight hex digits: code page (high 16 bits) and
#                                       language (low 16 bits), e.g. 04B00409
#   \StringFileInfo\<lang><cp>\<Key>    the text of one key, e.g. \StringFileInfo\040904B0\FileVersion
# Defaults: FILE_VERSION and PRODUCT_VERSION the project's version, PRODUCT_NAME the project's
# name, INTERNAL_NAME the target's name, ORIGINAL_FILENAME the target's file name, LANGUAGE 0409
# (US English), CODEPAGE 04B0 (Unicode). Keys without a value are left out.

set(_KV_VERSION_INFO_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/KVVersionInfo.cpp.in")

function(_kv_version_info_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(kv_embed_version_info target)
  set(_keys COMPANY_NAME FILE_DESCRIPTION FILE_VERSION INTERNAL_NAME LEGAL_COPYRIGHT
      LEGAL_TRADEMARKS ORIGINAL_FILENAME PRODUCT_NAME PRODUCT_VERSION COMMENTS)
  cmake_parse_arguments(ARG "" "${_keys};LANGUAGE;CODEPAGE" "" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kv_embed_version_info: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "kv_embed_version_info: no target ${target}")
  endif()

  if(NOT DEFINED ARG_FILE_VERSION)
    set(ARG_FILE_VERSION "${PROJECT_VERSION}")
  endif()
  if(NOT DEFINED ARG_PRODUCT_VERSION)
    set(ARG_PRODUCT_VERSION "${PROJECT_VERSION}")
  endif()
  if(NOT DEFINED ARG_PRODUCT_NAME)
    set(ARG_PRODUCT_NAME "${PROJECT_NAME}")
  endif()
  if(NOT DEFINED ARG_INTERNAL_NAME)
    set(ARG_INTERNAL_NAME "${target}")
  endif()
  if(NOT DEFINED ARG_ORIGINAL_FILENAME)
    set(ARG_ORIGINAL_FILENAME "$<TARGET_FILE_NAME:${target}>")
  endif()
  if(NOT DEFINED ARG_LANGUAGE)
    set(ARG_LANGUAGE "0409")
  endif()
  if(NOT DEFINED ARG_CODEPAGE)
    set(ARG_CODEPAGE "04B0")
  endif()
  foreach(_hex LANGUAGE CODEPAGE)
    string(TOUPPER "${ARG_${_hex}}" ARG_${_hex})
    if(NOT ARG_${_hex} MATCHES "^[0-9A-F][0-9A-F][0-9A-F][0-9A-F]$")
      message(FATAL_ERROR "kv_embed_version_info: ${_hex} must be four hexadecimal digits")
    endif()
  endforeach()

  # Key names as the version block spells them, in the order of the arguments above.
  set(_names CompanyName FileDescription FileVersion InternalName LegalCopyright
      LegalTrademarks OriginalFilename ProductName ProductVersion Comments)
  set(_prefix "\\StringFileInfo\\${ARG_LANGUAGE}${ARG_CODEPAGE}\\")
  _kv_version_info_literal(_path "\\VarFileInfo\\Translation")
  set(KV_VERSION_INFO_RECORDS "  ${_path} \"\\0\" \"${ARG_CODEPAGE}${ARG_LANGUAGE}\" \"\\0\"\n")
  foreach(_key _name IN ZIP_LISTS _keys _names)
    if(DEFINED ARG_${_key} AND NOT "${ARG_${_key}}" STREQUAL "")
      _kv_version_info_literal(_path "${_prefix}${_name}")
      _kv_version_info_literal(_value "${ARG_${_key}}")
      string(APPEND KV_VERSION_INFO_RECORDS "  ${_path} \"\\0\" ${_value} \"\\0\"\n")
    endif()
  endforeach()

  set(_configured "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_info.cpp.in")
  set(_generated "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_info.cpp")
  configure_file("${_KV_VERSION_INFO_TEMPLATE}" "${_configured}" @ONLY)
  # A second pass resolves generator expressions such as the target's file name.
  file(GENERATE OUTPUT "${_generated}" INPUT "${_configured}")
  target_sources(${target} PRIVATE "${_generated}")
endfunction()
