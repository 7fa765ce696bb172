# How long the longest tests take, so that ctest starts them first: with many tests at
# once, a run ends when its longest test does, and one started last ends a run minutes
# after the rest (most of them wait out the programs' own timers: heartbeat minutes,
# twenty resends, live transfers). CI builds in a fresh tree, where ctest has no timing
# history of its own (Testing/Temporary/CTestCostData.txt); these COST figures stand in.
#
# Seconds each took in a ctest of the AddressSanitizer build (build/test, 18 tests at once
# on 6 cores of a machine busy with other builds; the mean of two runs): only the order
# they give matters. Those that compute rather than wait (the fuzz replay, the stream
# chunkings) grow most under load.
# A test not named here costs nothing and starts after these; a name ending in ".*" gives
# its cost to every test whose name begins with what comes before the "*". Refresh the
# figures from a tree's CTestCostData.txt when a test's length changes much.
set(ZEL_TEST_COSTS
  # Three of fleetprobe's 300 s reports (measured alone: 615 s).
  lab.fp_speedtest.UploadSpeed=615
  lab.fp_billing.Directory=175
  lab.fp_billing.IdleClose=173
  # The replay of seednode's catalogue, in eight shards of about an eighth each.
  fuzz.protocol_replay.*=21
  lab.agent.GiveUp=140
  fleetprobe_probe_tests.FlvStreamRecv=160
  fleetprobe_probe_tests.BoceTask=127
  lab.fp_billing.Replies=110
  lab.fp_billing.Heartbeat=110
  lab.fp_billing.TickWrap=104
  lab.road.Steps=98
  lab.fleetprobe.IdFile=98
  lab.fp_billing.Resume=94
  lab.reports.MinuteReports=93
  agent_lib_tests=79
  cache_tests=73
  lab.seednode.CommandLine.test_usage_version_and_refused_values_end_with_255=70
  lab.road.Probe=69
  lab.nat.Policies.test_each_policy_gives_its_type=69
  lab.fleetprobe_nat=67
  lab.test_msgs_dispatch=65
  core_node_tests=62
  upload_tests.Substream=61
  net_tests=60
  lab.dispatch.Silence=59
  http_tests=58
  lab.stun.Punching.test_an_announced_peer_is_punched_pinged_and_told_when_the_node_leaves=54
  lab.stun.Punching.test_a_direct_punch_binds_the_id_to_its_source=54
  lab.fleetprobe.PlatformLookup.test_answers_that_start_the_probe=54
  base_tests=54
  lab.tasks.Restart=53
  lab.fleetprobe.CommandLine.test_accepted_command_lines_start_with_their_values=52
  lab.tasks.Download=51
  lab.fp_routerstat.SecondAddress.test_a_bad_frame_writes_the_first_address_off_and_opens_the_second=51
  lab.fp_billing.Stop=51
  lab.tasks.Orders.test_delete_order_is_answered_in_order=50
  lab.tasks.Orders.test_admission_and_failure_answers=50
  lab.assess.RateAdaptation=50
  stats_tests=49
  lab.tasks.Orders.test_an_order_beyond_the_storage_limit_fails_and_the_cache_stays=49
  lab.fp_probe.Stop.test_stop_during_a_run_ends_within_seconds_and_posts_nothing.SlowResolver=49
  fleetprobe_probe_tests.LiveDownload.LiveTable=49
  lab.seednode.StartStop.test_runs_its_timers_and_stops_cleanly_on_sigint_and_sigterm=48
  lab.seednode.PlatformLookup.test_whole_split_and_error_status_answers_fill_the_start_up_record=48
  lab.login.SilentAddress.SecondAddress=48
  lab.fp_probe.Stop.test_stop_during_a_run_ends_within_seconds_and_posts_nothing=48
  lab.fleetprobe.CommandLine.test_refused_command_lines_end_with_255_before_anything_starts=47
  fleetprobe_probe_tests.VideoQualityTest=46
  lab.upnp.Mapping=45
  lab.stun.Session.test_a_silent_service_is_left_and_a_used_up_list_asked_for_again=45
  lab.fp_probe.Http=45
  lab.seednode.CommandLine.test_missing_directories_end_with_255_silently=44
  lab.tasks.Orders.test_a_cut_body_and_a_wrong_start_fail_and_leave_no_file=43
  lab.serve.Serving.test_a_crowd_of_fresh_ids_does_not_stop_a_served_peer=43
  lab.agent.Misbehaving.test_garbage_costs_only_the_connection=43
  lab.upnp.FullConeBehindTheMainPort=42
  lab.tracker.Answers.test_a_refused_login_reconnects_and_is_not_sent_again=42
  lab.tasks.DiskOrders=42
  lab.seednode.PlatformLookup.test_stop_signal_before_the_manager_exists_ends_quietly=42
  lab.agent.Resend.test_an_unacknowledged_package_is_resent_over_a_new_connection=42
  fleetprobe_probe_tests.BoceParse=42
  lab.tracker.Session.test_every_request_carries_the_fixed_sequence_and_the_heartbeat_its_fields=41
  lab.assess.BadPeers=41
  lab.agent.Misbehaving.test_an_agent_that_closes_is_reconnected=41
  lab.agent.Misbehaving.test_a_head_announcing_two_gib_costs_only_the_connection=41
  lab.seednode.PlatformLookup.test_failed_lookups_without_program_marker_end_with_255=40
  lab.reports.StopBilling=40
  lab.login.Refusal.test_a_refusal_code_is_retried_on_the_fifth_second_until_success=40
  lab.fleetprobe.StartStop.test_stop_signal_in_the_start_pause_and_later_ends_cleanly=40
)

# Gives every test of the current directory named in ZEL_TEST_COSTS its COST. Deferred to
# the end of each directory that registers tests (zel_gtest_program, tests/CMakeLists.txt),
# once per directory.
function(zel_test_costs)
  get_property(_done DIRECTORY PROPERTY ZEL_TEST_COSTS_DONE)
  if(_done)
    return()
  endif()
  set_property(DIRECTORY PROPERTY ZEL_TEST_COSTS_DONE TRUE)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(_entry IN LISTS ZEL_TEST_COSTS)
    string(REGEX MATCH "^(.*)=([0-9]+)$" _m "${_entry}")
    set(_name "${CMAKE_MATCH_1}")
    set(_cost "${CMAKE_MATCH_2}")
    if(_name MATCHES "^(.*)\\*$")
      set(_prefix "${CMAKE_MATCH_1}")
      string(LENGTH "${_prefix}" _len)
      foreach(_test IN LISTS _tests)
        string(SUBSTRING "${_test}" 0 ${_len} _head)
        if(_head STREQUAL _prefix)
          set_tests_properties(${_test} PROPERTIES COST ${_cost})
        endif()
      endforeach()
    elseif(_name IN_LIST _tests)
      set_tests_properties(${_name} PROPERTIES COST ${_cost})
    endif()
  endforeach()
endfunction()

# Schedules zel_test_costs for the end of the current directory.
function(zel_test_costs_at_end)
  get_property(_queued DIRECTORY PROPERTY ZEL_TEST_COSTS_QUEUED)
  if(NOT _queued)
    set_property(DIRECTORY PROPERTY ZEL_TEST_COSTS_QUEUED TRUE)
    cmake_language(DEFER CALL zel_test_costs)
  endif()
endfunction()
