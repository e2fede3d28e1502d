# The tests that take longest, with the seconds each took on one core (2-core run, measured
# once; the figures only order the run, so they need not be exact). ctest starts the costliest
# first: on two cores, a long test started last would otherwise run alone at the end. A test
# missing here costs 0 and runs after these; a name no longer defined is passed over. Once a
# build tree has run its tests, ctest orders by its own record of them instead
# (Testing/Temporary/CTestCostData.txt).
if(LOGGER_TEST_COSTS STREQUAL "sanitize")
set(costs
  Examples.EveryExampleTripEndsWithoutADiagnostic 70
  CutRecovery.DuringStartUp 62
  CutRecovery.ASizeTornInsideItsBytesIsTheFormatsLimit 55
  ArmCpu.TheFastPathsSkipOnlyWhatTheInstructionsWouldDo 50
  CutRecovery.DuringAClusterAllocationAcrossAFatSector 40
  Trips/PowerDown.WakesAndLogsTheRowsOfTheIdleBuild/0 37
  CutRecovery.AtRandomBlockWrites 34
  Trips/PowerDown.WakesAndLogsTheRowsOfTheIdleBuild/1 30
  LinuxGuest.MountsReadsWritesAndUnmountsTheCardCleanly 25
  HcCardTest.TheHostsCopyOfAnSdhcCardEqualsTheCard 23
  Report.TheBundledDayChecksOutInABrowserAndInGpsbabel 18
  Faults.APcWaitsForASleepingLoggerAsLongAsTheCableIsIn 12
  PowerCut.ByBlockWriteCount 12
  SensorNoise.VibrationMakesNoFreeFallAndADropStillWakes 11
  ublox:ReceiverTrip.TheLogsPairWithEveryFix 10
  sirf:ReceiverTrip.TheLogsPairWithEveryFix 10
  mtk:ReceiverTrip.TheLogsPairWithEveryFix 9
  Bursts.AfterAWakeRowsCarryNoTimeUntilASentenceArrives 8
  Adxl345Model.AFallOnVibrationLatchesAtItsSampleHoweverOftenTheDataIsRead 8
  UsbCardFixture.EveryBlockReadEqualsTheImage 6
  Bursts.ALoggerLyingTiltedSleepsItsFull25Minutes 6
  SensorNoise.ARestingLoggersRowsSpreadAsTheDataSheetsSay 6
  SensorNoise.OffEveryReadingIsExact 6
  Bursts.TheBurstEndsAtTick3000AndNot2999 5
  Bursts.AFreeFallDuringASleepWakesTheLoggerEarly 5
  Faults.TransientWriteErrorsLoseNothing 5
  Cli.CtrlCStopsTheRunAndWritesWhatItHas 4
  Cli.FormatRefusesACardThatHoldsFilesUnlessForced 4
  PowerCut.AtRandomTimes 4
  Cli.ARunKilledWhileCopyingTheCardLeavesTheTripsCardWhole 4
  UsbipProtocol.ListImportUnlinkAndTheCablePulled 4
  Faults.AFullCardEndsTheFilesOnceWithoutResets 4
  CutRecovery.ATearLeavingAChainWithSizeZero 3
  Cli.RunLeavesCardConsoleAndSummaryAndIsRepeatable 3
  FormatTool.FormatsHighCapacityCardsOfTheirSizes 3
  Faults.ACardThatTakesNoWritesCanStillBeCopiedOverUsb 3
  Cli.ARunThatNeverLoggedSaysWhyAndFails 3
  CopyTest.ReplugDuringACopyStartsAFreshSession 3
  HcRefused.ACardWithoutAUsableFat16VolumeIsNamedAndLeftUnwritten 3
  LogFiles.FlushesLoseNoSentenceEvenOnASlowCard 3
  Faults.AStartDuringWriteErrorsMakesBothFilesOrStartsAgain 3
  Faults.UsbDuringABurstClosesBothFilesServesTheCardThenStartsANewPair 3
  Cli.AnOutFolderWithSomeoneElsesFilesIsRefusedUnlessForced 3
  Cli.CommandLineMistakesAreRefusedByName 3
  Faults.AFullRootDirectoryLeavesTheLoggerRunningWithoutFiles 3
  ArmCpu.ABrokenImageShowsItsFaultWithThePc 2
  CopyTest.CopyJobRunsFromPlugInToUnplug 2
  UsbCardFixture.WrittenBlocksAreOnTheCard 2
  CopyTest.MtoolsFindsEveryFileWholeInTheHostsCopy 2
  FormatTool.PcToolsSeeAnEmptyCleanVolume 2
  ArmCpu.ASupervisorStackTooSmallForTheWrapperIsReported 2
  Cli.LsAndCatReadAnImageAsAPcDoes 2
  Cli.ARunIntoTheTripsOwnFolderLogsOntoItsCardInPlace 2
  HostileCard.BootSectorsThatAreNotMounted 2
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
