# Bundles the Lucide SVGs that the symbol table of Icons.cpp names (not the whole set) as
# resources under :/icons/<lucide name>.svg.
set(QUOREL_LUCIDE_DIR ${PROJECT_SOURCE_DIR}/third_party/lucide)
if(NOT IS_DIRECTORY ${QUOREL_LUCIDE_DIR}/icons)
  message(FATAL_ERROR "Lucide icons not found in ${QUOREL_LUCIDE_DIR}/icons. Run scripts/setup first; it fetches them.")
endif()

# Editing the table re-runs this step, so the bundle always matches it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/Icons.cpp)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/Icons.cpp QUOREL_ICON_ROWS REGEX "^[ \t]*\\{\"[^\"]+\", \"[^\"]+\"\\},")
set(QUOREL_LUCIDE_FILES "")
foreach(row IN LISTS QUOREL_ICON_ROWS)
  string(REGEX REPLACE "^[ \t]*\\{\"[^\"]+\", \"([^\"]+)\"\\},.*$" "\\1" lucide "${row}")
  if(NOT EXISTS ${QUOREL_LUCIDE_DIR}/icons/${lucide}.svg)
    message(FATAL_ERROR "Icons.cpp names the Lucide icon \"${lucide}\", which is not in ${QUOREL_LUCIDE_DIR}/icons. Run scripts/setup again, or pick an icon that exists.")
  endif()
  list(APPEND QUOREL_LUCIDE_FILES icons/${lucide}.svg)
endforeach()
list(REMOVE_DUPLICATES QUOREL_LUCIDE_FILES)
if(NOT QUOREL_LUCIDE_FILES)
  message(FATAL_ERROR "No icon rows found in ${CMAKE_CURRENT_LIST_DIR}/Icons.cpp.")
endif()
# The ISC licence asks for its notice to travel with the icons.
if(EXISTS ${QUOREL_LUCIDE_DIR}/LICENSE)
  list(APPEND QUOREL_LUCIDE_FILES LICENSE)
endif()

# BASE icons/.. with a PREFIX of /icons would nest the files; alias each path instead.
set(QUOREL_LUCIDE_PATHS "")
foreach(file IN LISTS QUOREL_LUCIDE_FILES)
  get_filename_component(name ${file} NAME)
  set_source_files_properties(${QUOREL_LUCIDE_DIR}/${file} PROPERTIES QT_RESOURCE_ALIAS ${name})
  list(APPEND QUOREL_LUCIDE_PATHS ${QUOREL_LUCIDE_DIR}/${file})
endforeach()
qt_add_resources(quorel_views "lucide" PREFIX "/icons" FILES ${QUOREL_LUCIDE_PATHS})
