# Fails when a source file includes a header of a layer above its own, or
# a system header outside platform/.
#   cmake -DROOT=<source root> -P tools/check_layers.cmake
# Layers, lowest first; a file may include its own layer and those below.
#   platform < mem, crypt, tls, ws < net < slots < app
#   platform < mem, crypt, tls, ws < bridge
# ws may use crypt (the handshake's digests); the others of that tier stand
# side by side and do not include each other.
set(allowed_platform platform)
set(allowed_mem      platform mem)
set(allowed_crypt    platform crypt)
set(allowed_tls      platform tls)
set(allowed_ws       platform crypt ws)
set(allowed_net      platform mem crypt tls ws net)
set(allowed_slots    platform mem crypt tls ws net slots)
set(allowed_app      platform mem crypt tls ws net slots app)
# The NATS bridge is a client program of its own beside the hub: it builds on
# the lower layers and never on the hub's connection, slot or application code.
set(allowed_bridge   platform mem crypt tls ws bridge)
set(layers platform mem crypt tls ws net slots app bridge)

set(bad "")
foreach(layer ${layers})
  file(GLOB files ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.cpp ${ROOT}/${layer}/*.h.in)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^#include \"[a-z_]+/")
    foreach(line ${lines})
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
      list(FIND layers ${target} is_layer)
      if(is_layer GREATER -1)
        list(FIND allowed_${layer} ${target} ok)
        if(ok EQUAL -1)
          file(RELATIVE_PATH rel ${ROOT} ${f})
          string(APPEND bad "  ${rel}: ${line}\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
# The operating system's own headers belong to platform/ alone.
foreach(layer mem crypt tls ws net slots app bridge)
  file(GLOB files ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.cpp)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^#include <(sys/|netinet/|arpa/|unistd|pthread|fcntl|poll)")
    foreach(line ${lines})
      file(RELATIVE_PATH rel ${ROOT} ${f})
      string(APPEND bad "  ${rel}: ${line} (system header outside platform/)\n")
    endforeach()
  endforeach()
endforeach()

if(bad)
  message(FATAL_ERROR "includes that look up the layers:\n${bad}")
endif()
