#pragma once
// A device the page says the application supports: one record type for the whole application, kept
// with the meeting engine that matches the audio devices against it.
#include "Engine/SupDeviceModel.h"
#include "Model/cloud/FinishMeetingModel.h"  // RequestBaseModel
