# The tests that take longest, with the seconds each took on one core (2-core run, measured
# once; the figures only order the run, so they need not be exact). ctest starts the costliest
# first: on two cores, a long test started last would otherwise run alone at the end. A test
# missing here costs 0 and runs after these; a name no longer defined is passed over. Once a
# build tree has run its tests, ctest orders by its own record of them instead
# (Testing/Temporary/CTestCostData.txt).
if(LOGGER_TEST_COSTS STREQUAL "sanitize")
set(costs
  CutRecovery.DuringStartUp 45
  CutRecovery.ASizeTornInsideItsBytesIsTheFormatsLimit 38
  CutRecovery.DuringAClusterAllocationAcrossAFatSector 26
  LinuxGuest.MountsReadsWritesAndUnmountsTheCardCleanly 24
  ArmCpu.TheFastPathsSkipOnlyWhatTheInstructionsWouldDo 24
  CutRecovery.AtRandomBlockWrites 20
  Trips/PowerDown.WakesAndLogsTheRowsOfTheIdleBuild/0 17
  Examples.EveryExampleTripEndsWithoutADiagnostic 15
  Trips/PowerDown.WakesAndLogsTheRowsOfTheIdleBuild/1 14
  HcCardTest.TheHostsCopyOfAnSdhcCardEqualsTheCard 10
  Report.TheBundledDayChecksOutInABrowserAndInGpsbabel 7
  PowerCut.ByBlockWriteCount 7
  Adxl345Model.AFallOnVibrationLatchesAtItsSampleHoweverOftenTheDataIsRead 3
  Cli.ARunKilledWhileCopyingTheCardLeavesTheTripsCardWhole 3
  UsbCardFixture.EveryBlockReadEqualsTheImage 2
  Faults.APcWaitsForASleepingLoggerAsLongAsTheCableIsIn 2
  ublox:ReceiverTrip.TheLogsPairWithEveryFix 2
)
else()
set(costs
  CutRecovery.ASizeTornInsideItsBytesIsTheFormatsLimit 28
  ArmCpu.TheBundledDayEndsAsInTheHostBuild 27
  CutRecovery.DuringStartUp 27
  LinuxGuest.MountsReadsWritesAndUnmountsTheCardCleanly 19
  CutRecovery.DuringAClusterAllocationAcrossAFatSector 18
  CutRecovery.AtRandomBlockWrites 16
  DayDigest.TheBundledDayGivesTheRecordedCardConsoleAndSummary 15
  HcCardTest.TheHostsCopyOfAnSdhcCardEqualsTheCard 8
  PowerCut.ByBlockWriteCount 4
  Report.TheBundledDayChecksOutInABrowserAndInGpsbabel 4
  ArmCpu.TheFastPathsSkipOnlyWhatTheInstructionsWouldDo 3
  UsbipProtocol.ListImportUnlinkAndTheCablePulled 3
  Trips/PowerDown.WakesAndLogsTheRowsOfTheIdleBuild/0 3
  Adxl345Model.AFallOnVibrationLatchesAtItsSampleHoweverOftenTheDataIsRead 3
  UsbCardFixture.EveryBlockReadEqualsTheImage 2
  Trips/PowerDown.WakesAndLogsTheRowsOfTheIdleBuild/1 2
)
endif()
while(costs)
  list(POP_FRONT costs name cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endwhile()
