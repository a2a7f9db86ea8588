# Debian's hardening flags for every build that is not instrumented: fortified functions, stack
# protector, format-string errors, read-only relocations bound at start, position-independent
# executables, and the stack-clash checks and control-flow protection of newer Debian releases. They are read from dpkg-buildflags (hardening=+all) at configure time and
# added as compile and link options, so they hold however the tree is configured: by scripts/package,
# by hand with -D settings, or with CFLAGS/CXXFLAGS set to something else. Optimisation and debug flags
# are left to the build type. VELDRITH_HARDENING=OFF builds without them.
if(VELDRITH_SANITIZE OR VELDRITH_BUILD_FUZZERS)
  set(hardening_default OFF)
else()
  set(hardening_default ON)
endif()
option(VELDRITH_HARDENING "Build with Debian's hardening flags (dpkg-buildflags, hardening=+all)" ${hardening_default})

function(veldrith_debian_build_flags variable out)
  set(flags "")
  find_program(VELDRITH_DPKG_BUILDFLAGS dpkg-buildflags)
  if(VELDRITH_DPKG_BUILDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${VELDRITH_DPKG_BUILDFLAGS} --get ${variable}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(flags "")
    endif()
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # The build type chooses optimisation and debug information; path maps only matter to Debian's
  # own reproducible builds.
  list(FILTER flags EXCLUDE REGEX "^-O|^-g|^-ffile-prefix-map=|^-fdebug-prefix-map=")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

if(VELDRITH_HARDENING)
  veldrith_debian_build_flags(CPPFLAGS cppflags)
  veldrith_debian_build_flags(CXXFLAGS cxxflags)
  veldrith_debian_build_flags(LDFLAGS ldflags)
  if(NOT cxxflags OR NOT ldflags)
    # No dpkg-buildflags (a machine that is not Debian): the same protections by name.
    set(cppflags -D_FORTIFY_SOURCE=2)
    set(cxxflags -fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat
                 -Werror=format-security)
    set(ldflags -Wl,-z,relro -Wl,-z,now)
  endif()
  # Stack-clash and control-flow protection, which newer Debian releases add by default, where the
  # compiler has them.
  include(CheckCXXCompilerFlag)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "VELDRITH_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag} AND NOT flag IN_LIST cxxflags)
      list(APPEND cxxflags ${flag})
    endif()
  endforeach()
  # Fortified functions need an optimising build; a Debug build would only warn about it.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    list(FILTER cppflags EXCLUDE REGEX "_FORTIFY_SOURCE")
  endif()
  # The same protections apply to the C and C++ sources; CXXFLAGS and CFLAGS only differ in
  # language-specific flags, which the C++ set does not have here.
  add_compile_options(${cppflags} ${cxxflags})
  add_link_options(${ldflags})
  # Position-independent executables, linked as such.
  include(CheckPIESupported)
  check_pie_supported()
  message(STATUS "Hardening: ${cppflags} ${cxxflags} | ${ldflags}")
endif()
