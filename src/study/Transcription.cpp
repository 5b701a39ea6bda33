#include "core/HostError.h"
#include "study/DeviceStudyTools.h"
#include "study/SpeechTranscriber.h"

namespace quillory {

nlohmann::json DeviceStudyTools::transcribe(const nlohmann::json&, const StudyWindow&) {
    throw studyIssue(calendartext::unknownOperation);
}

}  // namespace quillory
