# POCO's SQLite connector links the system libsqlite3; every sqlite3_* symbol it
# imports also exists in libsqlcipher. Whichever library comes first in the
# process's symbol lookup serves every call, so libsqlcipher is made a direct,
# non-dropped dependency of every target that links POCO's connector.
# Debian links with --as-needed, which would silently drop a plain -lsqlcipher
# and leave every "keyed" database in clear; hence the no-as-needed feature.
if(TARGET SQLite::SQLite3)
  message(FATAL_ERROR "SQLite::SQLite3 already defined: the codec would not win symbol lookup")
endif()

find_library(SQLCIPHER_LIBRARY NAMES sqlcipher REQUIRED)
find_path(SQLCIPHER_INCLUDE_DIR NAMES sqlite3.h PATHS /usr/include/sqlcipher NO_DEFAULT_PATH REQUIRED)

set(CMAKE_LINK_LIBRARY_USING_no_as_needed
    "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_no_as_needed_SUPPORTED TRUE)

add_library(SQLite::SQLite3 INTERFACE IMPORTED GLOBAL)
set_target_properties(SQLite::SQLite3 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${SQLCIPHER_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS "SQLITE_HAS_CODEC"
  INTERFACE_LINK_LIBRARIES "$<LINK_LIBRARY:no_as_needed,${SQLCIPHER_LIBRARY}>")
