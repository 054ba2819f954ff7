# The README's mesh-identity lines against scripts/run and the built binary.
if(VELNOR_TESTS AND TARGET coordinator)
  add_test(NAME MeshIdentityReadmeTest.ReadmeLinesShowTheCoordinatorsOwnNode
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/mesh_identity_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:coordinator>)
endif()
