// Modules: listeners per event type, event data and notification.
#include "nxi/exceptions.h"
#include "nxi/featuremanager.h"
#include "nxi/module.h"

#include <gtest/gtest.h>

namespace {

// Exercises module objects through their listener, event data and feature manager calls, with
// listeners built by one helper that drops the three callback arguments and runs a plain function.
// The tests create their own modules on the stack, so no module state passes from one test to the
// next. Listeners that were registered are removed before their module goes out of scope, except
// in the last test, which relies on one being left behind.
std::shared_ptr<NXI::EventListenerWrapper> listener(std::function<void()> body) {
  return std::make_shared<NXI::EventListenerWrapper>(
      [body](int32_t, NXI::ModuleInterface*, NXI::CallbackUserData*) { body(); }, nullptr, 0);
}

TEST(NxiModule, NewImageListenersBelongToStreamsAndRegisterOncePerType) {
  NXI::Module camera(NXI::NXI_CAMERA_MODULE, "cam");
  NXI::Module stream(NXI::NXI_STREAM_MODULE, "DS0");
  auto l = listener([] {});
  EXPECT_THROW(camera.registerListener(NXI::NXI_EVT_NEWIMAGEDATA, l, nullptr), NXI::InvalidParameterException);
  EXPECT_NO_THROW(stream.registerListener(NXI::NXI_EVT_NEWIMAGEDATA, l, nullptr));
  // The second registration of the same listener for the same type has to throw. A try block is
  // used because the message is compared as well as the type, and FAIL() ends the test if nothing
  // is thrown.
  try {
    stream.registerListener(NXI::NXI_EVT_NEWIMAGEDATA, l, nullptr);
    FAIL();
  } catch (const NXI::InvalidParameterException& e) {
    EXPECT_STREQ(e.what(), "Event type already registered!");
  }
  // The duplicate check goes by type, so a listener already registered for new images may still
  // take stream events.
  EXPECT_NO_THROW(stream.registerListener(NXI::NXI_EVT_STREAMEVENT, l, nullptr));
  stream.unregisterListener(NXI::NXI_EVT_NEWIMAGEDATA, l);
  stream.unregisterListener(NXI::NXI_EVT_STREAMEVENT, l);
}

TEST(NxiModule, EventDataExistsOnceATypeIsRegistered) {
  NXI::Module camera(NXI::NXI_CAMERA_MODULE, "cam");
  NXI::EventData* data = nullptr;
  EXPECT_THROW(camera.getEventData(NXI::NXI_EVT_ERROR, &data), NXI::NotFoundException);
  // The type is still unregistered here, so the different exception shows that the null pointer is
  // tested before the lookup.
  EXPECT_THROW(camera.getEventData(NXI::NXI_EVT_ERROR, nullptr), NXI::InvalidParameterException);
  auto l = listener([] {});
  camera.registerListener(NXI::NXI_EVT_ERROR, l, nullptr);
  camera.getEventData(NXI::NXI_EVT_ERROR, &data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->id, 0u);
  EXPECT_EQ(data->size, 0u);
  const uint32_t counts[2] = {3, 4};
  // Two uint32_t values give the size of 8 expected below. The pointer fetched earlier is not
  // fetched again, so the store has to update that same record in place.
  camera.storeEventData(NXI::NXI_EVT_ERROR, NXI::kCameraErrorEventId, counts, sizeof counts);
  EXPECT_EQ(data->id, NXI::kCameraErrorEventId);
  EXPECT_EQ(data->size, 8u);
  camera.unregisterListener(NXI::NXI_EVT_ERROR, l);
}

TEST(NxiModule, AThrowingListenerDoesNotStopTheOthers) {
  NXI::Module stream(NXI::NXI_STREAM_MODULE, "DS0");
  int called = 0;
  auto thrower = listener([] { throw std::runtime_error("listener fails"); });
  auto counter = listener([&called] { ++called; });
  auto empty = std::make_shared<NXI::EventListenerWrapper>(nullptr, nullptr, 0);
  stream.registerListener(NXI::NXI_EVT_NEWIMAGEDATA, thrower, nullptr);
  stream.registerListener(NXI::NXI_EVT_NEWIMAGEDATA, counter, nullptr);
  stream.registerListener(NXI::NXI_EVT_NEWIMAGEDATA, empty, nullptr);  // bad_function_call is swallowed too
  stream.notify(NXI::NXI_EVT_NEWIMAGEDATA, &stream);
  stream.notify(NXI::NXI_EVT_NEWIMAGEDATA, &stream);
  // Two notifications reach the counter once each, although the listener registered before it
  // throws both times.
  EXPECT_EQ(called, 2);
  for (auto& l : {thrower, counter, empty}) stream.unregisterListener(NXI::NXI_EVT_NEWIMAGEDATA, l);
}

TEST(NxiModule, ANativeHandleReachesTheFeatureManagerAndLeftListenersAreReported) {
  testing::internal::CaptureStdout();
  {
    // The inner block ends the module's life while stdout is still captured, since the expected
    // line is printed by its destructor.
    NXI::Module camera(NXI::NXI_CAMERA_MODULE, "cam");
    camera.setNativeHandle(0x1234);
    auto manager = std::static_pointer_cast<NXI::FeatureManagerVelora>(camera.getFeatureManager());
    EXPECT_EQ(manager->device(), 0x1234);
    camera.registerListener(NXI::NXI_EVT_ERROR, listener([] {}), nullptr);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Module: There are registered listeners remaining on destruction (module type: 3)\n");
}

}  // namespace
