# Helpers shared by every folder of the project.

# kestrin_layer(<target>): registers one of our libraries or programs for the
# layer check, which reads each one's sources and what it links.
function(kestrin_layer target)
    set_property(GLOBAL APPEND PROPERTY KESTRIN_LAYERS ${target})
endfunction()

# kestrin_write_layer_map(<file>): writes, at generation time, every registered
# target's source folder, sources and linked libraries for cmake/check_layers.py.
function(kestrin_write_layer_map file)
    get_property(_layers GLOBAL PROPERTY KESTRIN_LAYERS)
    set(_map "")
    foreach(t IN LISTS _layers)
        string(APPEND _map "target ${t}\n"
            "source_dir $<TARGET_PROPERTY:${t},SOURCE_DIR>\n"
            "sources $<JOIN:$<TARGET_PROPERTY:${t},SOURCES>,;>\n"
            "links $<JOIN:$<TARGET_PROPERTY:${t},LINK_LIBRARIES>,;>;$<JOIN:$<TARGET_PROPERTY:${t},INTERFACE_LINK_LIBRARIES>,;>\n")
    endforeach()
    file(GENERATE OUTPUT ${file} CONTENT "${_map}")
endfunction()

# kestrin_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>]
#                  [NO_SUPPORT])
# One QtTest executable per class, linking only the libraries it tests (LIBS)
# and the test support library (not with NO_SUPPORT: tests of a platform layer
# that need no local peers); ctest runs it with the offscreen platform so no
# display is needed.
function(kestrin_add_test name)
    cmake_parse_arguments(T "NO_SUPPORT" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    if(T_NO_SUPPORT)
        target_link_libraries(${name} PRIVATE ${T_LIBS} Qt5::Test)
    else()
        target_link_libraries(${name} PRIVATE ${T_LIBS} kestrin_testsupport Qt5::Test)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(_environment "QT_QPA_PLATFORM=offscreen" "KESTRIN_BUILD_DIR=${CMAKE_BINARY_DIR}"
                     "KESTRIN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    if(KESTRIN_TSAN)
        # Qt is not built with the thread sanitizer: its pool, locks and own
        # threads (network, D-Bus, the test watchdog) hand work over out of the
        # sanitizer's sight, so accesses made inside Qt's library are left out.
        # Our code and Qt's inlined headers still count.
        list(APPEND _environment
             "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1")
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${_environment}")
    if(T_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
    # The thread-sanitizer pass builds only what it runs (kestrin_tsan_tests).
    if("tsan" IN_LIST T_LABELS)
        set_property(GLOBAL APPEND PROPERTY KESTRIN_TSAN_TESTS ${name})
    endif()
endfunction()


# kestrin_add_rcc_dir(<target> <output.rcc> <folder> [REPLACE <alias> <file>]...)
# Packs every file under <folder> into a binary resource package, each under its
# path relative to <folder> (so <folder>/common/Main.qml is qrc:///common/Main.qml).
# REPLACE packs <file> under <alias> instead of the folder's own file.
# New files are picked up at the next build without editing any list.
function(kestrin_add_rcc_dir target output dir)
    set(_replace ${ARGN})
    list(POP_FRONT _replace _keyword)
    set(_aliases)
    set(_sources)
    while(_replace)
        list(POP_FRONT _replace _alias _source)
        list(APPEND _aliases ${_alias})
        list(APPEND _sources ${_source})
    endwhile()
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
    list(FILTER _files EXCLUDE REGEX "(^|/)\\.|\\.qrc$|CMakeLists\\.txt$")
    list(APPEND _files ${_aliases})
    list(REMOVE_DUPLICATES _files)
    list(SORT _files)
    set(_qrc "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/\">\n")
    set(_deps)
    foreach(f IN LISTS _files)
        list(FIND _aliases ${f} _index)
        if(_index GREATER -1)
            list(GET _sources ${_index} _path)
        else()
            set(_path ${dir}/${f})
        endif()
        string(APPEND _qrc "    <file alias=\"${f}\">${_path}</file>\n")
        list(APPEND _deps ${_path})
    endforeach()
    string(APPEND _qrc "</qresource>\n</RCC>\n")
    set(_qrcfile ${CMAKE_CURRENT_BINARY_DIR}/${target}.qrc)
    file(GENERATE OUTPUT ${_qrcfile} CONTENT "${_qrc}")
    get_target_property(_rcc Qt5::rcc IMPORTED_LOCATION)
    # With a signing key the package gets its signature file beside it.
    set(_sign)
    if(KESTRIN_SIGNING_KEY)
        set(_sign COMMAND $<TARGET_FILE:kestrin-sign> sign ${output} --key ${KESTRIN_SIGNING_KEY}
                  --version ${KESTRIN_CONTENT_VERSION})
        list(APPEND _deps kestrin-sign ${KESTRIN_SIGNING_KEY})
    endif()
    add_custom_command(OUTPUT ${output}
        COMMAND ${_rcc} -binary ${_qrcfile} -o ${output}
        ${_sign}
        DEPENDS ${_deps} ${_qrcfile}
        COMMENT "Packing ${output}")
    add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# kestrin_add_e2e_test(<name> <source> [LIBS ...]): a test that runs the real
# host (see tests/support/HostRunner.h) with the test UI package.
function(kestrin_add_e2e_test name source)
    kestrin_add_test(${name} SOURCES ${source} LABELS e2e ${ARGN})
    add_dependencies(${name} kestrin-host kestrin_testui kestrin_testui_alt kestrin_ui_package
                     kestrin_font_package kestrin_music_package)
endfunction()
