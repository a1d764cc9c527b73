# Shard counts of the test programs under emulation: QX_TEST_SHARDS times the
# program's weight (its share of the suite's run time), at least one. Heavier
# programs get more shards so that shards end at about the same time.
set(QX_SHARD_WEIGHT_mgsource_tests 3)
set(QX_SHARD_WEIGHT_qxsource_tests 2)

function(qx_shard_count name out)
  set(weight 1)
  if(DEFINED QX_SHARD_WEIGHT_${name})
    set(weight ${QX_SHARD_WEIGHT_${name}})
  endif()
  math(EXPR n "${QX_TEST_SHARDS} * ${weight}")
  set(${out} ${n} PARENT_SCOPE)
endfunction()
