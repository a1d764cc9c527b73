# The include views of the engine's floors (QX_FLOORS and QX_FLOORS_ENFORCED
# in the top CMakeLists.txt).

# floor_<folder, / as _>: the folders of every lower floor, the folder's own
# group ("," in QX_FLOORS) and never its siblings ("|").
function(qx_make_floor_views target)
  set(below "")
  foreach(floor ${QX_FLOORS})
    string(REPLACE "|" ";" siblings "${floor}")
    set(level "")
    foreach(group ${siblings})
      string(REPLACE "," ";" folders "${group}")
      set(entries "")
      foreach(entry ${below} ${folders})
        if(EXISTS ${PROJECT_SOURCE_DIR}/${entry})
          list(APPEND entries ${entry})
        endif()
      endforeach()
      foreach(folder ${folders})
        string(REPLACE "/" "_" name "${folder}")
        qx_view(floor_${name} ${entries})
        # Report sites name headers seen through the view by their path in
        # the tree (qx_view's own option reaches only targets made after it).
        target_compile_options(${target} PRIVATE -fmacro-prefix-map=${QX_VIEWS}/floor_${name}/=)
      endforeach()
      list(APPEND level ${folders})
    endforeach()
    list(APPEND below ${level})
  endforeach()
endfunction()

# The folder of QX_FLOORS a source path lies in (the longest that matches),
# or "".
function(qx_floor_of path out)
  string(REPLACE "|" ";" all "${QX_FLOORS}")
  string(REPLACE "," ";" all "${all}")
  set(best "")
  foreach(folder ${all})
    string(FIND "${path}" "${folder}/" at)
    if(at EQUAL 0)
      string(LENGTH "${folder}" n)
      string(LENGTH "${best}" m)
      if(n GREATER m)
        set(best ${folder})
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Every source of target gets the view of its folder's floor when that
# folder is enforced, the whole engine's otherwise.
function(qx_apply_floors target)
  qx_make_floor_views(${target})
  get_target_property(sources ${target} SOURCES)
  foreach(src ${sources})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    qx_floor_of("${rel}" floor)
    set(view ${QX_VIEWS}/engine)
    if(floor AND floor IN_LIST QX_FLOORS_ENFORCED)
      string(REPLACE "/" "_" name "${floor}")
      set(view ${QX_VIEWS}/floor_${name})
    endif()
    set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY INCLUDE_DIRECTORIES ${view})
  endforeach()
endfunction()
