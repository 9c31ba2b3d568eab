// The acquisition backend's public interface.
#pragma once

#include "nxi/backend.h"
#include "nxi/camera.h"
#include "nxi/datastream.h"
#include "nxi/eventhandler.h"
#include "nxi/exceptions.h"
#include "nxi/featuremanager.h"
#include "nxi/frame.h"
#include "nxi/module.h"
#include "nxi/networkadapter.h"
