# pd_xnnpack_manifest(STAMP_LINE OUT): the bundle manifest's "xnnpack" object, from the XNNPACK line
# of build-xnnpack.sh's stamp, which is its pin: "xnnpack xnnpack=VERSION FILE SHA256" for
# Debian's sources, "xnnpack OWNER/REPO REPO-COMMIT.tar.gz SHA256" for GitHub's.
function(pd_xnnpack_manifest stamp_line out)
  if(stamp_line MATCHES "^xnnpack xnnpack=([^ ]+) ([^ ]+) ([0-9a-f]+)$")
    set(json "{\"version\": \"${CMAKE_MATCH_1}\", \"source\": \"Debian ${CMAKE_MATCH_2}\", \"sha256\": \"${CMAKE_MATCH_3}\"}")
  elseif(stamp_line MATCHES "^xnnpack ([^ /]+/[^ /]+) [^ ]+-([0-9a-f]+)\\.tar\\.gz ([0-9a-f]+)$")
    set(json "{\"commit\": \"${CMAKE_MATCH_2}\", \"source\": \"GitHub ${CMAKE_MATCH_1}\", \"sha256\": \"${CMAKE_MATCH_3}\"}")
  else()
    message(FATAL_ERROR "XNNPACK's build stamp has no XNNPACK source line the manifest can name: '${stamp_line}'")
  endif()
  set(${out} "${json}" PARENT_SCOPE)
endfunction()
