# Pushing STREAMS modules onto transport endpoints (our stand-in).
add_library(kor_streams STATIC ${CMAKE_CURRENT_LIST_DIR}/stropts.cpp)
target_include_directories(kor_streams PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kor_streams PUBLIC kor_tli)
