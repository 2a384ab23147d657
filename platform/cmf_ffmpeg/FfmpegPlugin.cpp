// The "ffmpeg" plug-in module: once initialised, PluginFactory<PictureScaler> makes the "ffmpeg"
// scaler. The module announces itself at program load; the library's link options name
// QvlCmfFfmpegPluginLinked so that a static link keeps this file wherever the library is linked.

#include "cmf/PictureScaler.h"
#include "cmf/Plugin.h"
#include "cmf/PluginFactory.h"
#include "cmf_ffmpeg/FfmpegLog.h"
#include "cmf_ffmpeg/FfmpegPictureScaler.h"

namespace Cmf
{

namespace
{

const char* const MODULE_NAME = "ffmpeg";

class ScalerRegistrar : public IPluginRegistrar<PictureScaler>
{
public:
    std::unique_ptr<PictureScaler> Create() override { return std::make_unique<FfmpegPictureScaler>(); }
};

void SetUp()
{
    FfmpegLog::Install();
    // Lives to the end of the program: the registry may hand it out until then.
    static ScalerRegistrar scaler;
    static_cast<void>(PluginFactory<PictureScaler>::Instance().Register(MODULE_NAME, scaler));
}

const Plugin::Module s_Module(MODULE_NAME, SetUp);

}  // namespace

}  // namespace Cmf

extern "C" void QvlCmfFfmpegPluginLinked() {}
