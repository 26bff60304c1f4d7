# The programs that run for hours, the detector and the replay that stands in for it, linked
# -static-pie on Linux: position-independent, so the kernel still places them at a random address,
# and with no dynamic loader, no shared libraries to map and no relocations to resolve at start.
# Only where every library has a static archive: not under the sanitizers (their runtimes are
# shared), not against the system's shared OpenCV, not for a cross build.
#
# glibc notes two calls in a static link: getgrgid (camera_hint.cpp names the group of a camera
# device it cannot open) and dlopen (OpenCV's core, for plugins that the slim build leaves out).
# getgrgid reads /etc/group through glibc's built-in "files" source; a group found only through
# another NSS module (nsswitch.conf) needs the libraries of the glibc the program was linked with,
# which is the one it runs with, as the Linux build runs where it was built.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING AND NOT PD_SANITIZE AND NOT PD_FUZZ
   AND NOT PD_SYSTEM_OPENCV)
  set(pd_static_pie_default ON)
else()
  set(pd_static_pie_default OFF)
endif()
option(PD_STATIC_PIE "Link the detector and the replay -static-pie (Linux)" ${pd_static_pie_default})

if(PD_STATIC_PIE)
  # OpenCV's package names the image libraries' shared objects; a static link takes their archives.
  foreach(module opencv_core opencv_imgproc opencv_imgcodecs opencv_videoio)
    get_target_property(libraries ${module} INTERFACE_LINK_LIBRARIES)
    set(static_libraries)
    foreach(library IN LISTS libraries)
      if(library MATCHES "^(/.*)\\.so$")
        set(archive "${CMAKE_MATCH_1}.a")
        if(EXISTS "${archive}")
          set(library "${archive}")
        endif()
      endif()
      list(APPEND static_libraries "${library}")
    endforeach()
    set_target_properties(${module} PROPERTIES INTERFACE_LINK_LIBRARIES "${static_libraries}")
  endforeach()
endif()

# pd_static_pie(TARGET): links TARGET -static-pie where PD_STATIC_PIE is on.
function(pd_static_pie target)
  if(PD_STATIC_PIE)
    target_link_options(${target} PRIVATE -static-pie)
  endif()
endfunction()
