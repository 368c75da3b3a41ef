/*
 * Checks the exact event text that emit_maintenance_progress hands to a recording sink, and that a
 * refusing sink does no harm.
 */
#include "maintenance/progress.h"

#include <gtest/gtest.h>

namespace vm::maintenance {
namespace {

TEST(MaintenanceProgress, SendsPrepareProgressWithZeroByteCounts) {
  RecordingEventSink sink;
  emit_maintenance_progress(sink, kPhaseRenaming, 0, 3, "/m/Music/.usb-velmarine-1-2-3-00000.tmp");
  // The byte 0xFF is never valid in UTF-8, so this path cannot go into the JSON text as it stands.
  emit_maintenance_progress(sink, kPhaseVerifying, 3, 3, "/m/\xff.mp3");
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "prepare-progress");
  EXPECT_EQ(events[0].payload,
            R"({"phase":"renaming","completedFiles":0,"totalFiles":3,"copiedBytes":0,"totalBytes":0,)"
            R"("currentFile":"/m/Music/.usb-velmarine-1-2-3-00000.tmp"})");
  // The path is shown in display form: a broken byte becomes U+FFFD.
  EXPECT_EQ(events[1].payload,
            R"({"phase":"verifying","completedFiles":3,"totalFiles":3,"copiedBytes":0,"totalBytes":0,)"
            "\"currentFile\":\"/m/\xEF\xBF\xBD.mp3\"}");
}

TEST(MaintenanceProgress, AFailedDeliveryIsIgnored) {
  RecordingEventSink sink;
  sink.set_accept(false);
  emit_maintenance_progress(sink, kPhaseRestoring, 1, 2, "/m/a.mp3");
  emit_maintenance_progress(sink, kPhaseRestoring, 2, 2, "/m/b.mp3");
  // The sink records refused events too, so two entries show that the first failure did not stop
  // the second call.
  EXPECT_EQ(sink.events().size(), 2u);
}

}  // namespace
}  // namespace vm::maintenance
