# Remote SSH gateway: one session's output fanned out to 8 subscribers
# against a bare JSON encode, an unwatched session's bound, and the
# heartbeat's remote SSH settings over 1,000 users in 100 teams.
add_executable(remote_ssh_bench ${CMAKE_CURRENT_LIST_DIR}/remote_ssh_bench.cc)
target_link_libraries(remote_ssh_bench PRIVATE velnor_remotessh velnor_store Threads::Threads)

# Sessions to a real sshd through the gateway's libssh2 client: keystroke
# round trips with 32 live sessions, a 64 MiB cat, 256 unread sessions.
add_executable(remote_ssh_live_bench ${CMAKE_CURRENT_LIST_DIR}/remote_ssh_live_bench.cc)
target_link_libraries(remote_ssh_live_bench PRIVATE velnor_remotessh PkgConfig::LIBSSH2 Threads::Threads)
