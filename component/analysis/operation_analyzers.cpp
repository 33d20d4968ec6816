#include "component/analysis/operation_analyzers.h"
#include "component/facade/facade_errors.h"

#include <boost/make_shared.hpp>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "component/analysis/volume_analysis.h"
#include "component/codecs/copy_disk_codec.h"
#include "component/codecs/copy_volume_codec.h"
#include "component/codecs/create_volume_codec.h"
#include "component/codecs/move_volume_codec.h"
#include "component/facade/facade_utils.h"
#include "component/packets/volume_contexts.h"

namespace DiskManagementEx {

namespace {

// Analyzers hold nothing but their code and are destroyed through the
// pointer made for their concrete class.
class OperationAnalyzer {
 public:
  explicit OperationAnalyzer(OperationCode code) : code_(code) {}
  OperationCode GetCode() const noexcept { return code_; }

  virtual void Analyze(const ViewPair& pair, const Context& context, Analysis& analysis, bool volatile* cancelFlag,
                       const AnalysisEncoders& encoders) const = 0;

 protected:
  ~OperationAnalyzer() = default;

  void RequireOwnCode(const Context& context, const Analysis& analysis) const {
    if (context.Opcode != code_) ThrowContextCastError(COMMON_LINE_TAG);
    if (analysis.Opcode != code_) ThrowContextCastError(COMMON_LINE_TAG);
  }

 private:
  OperationCode code_;
};

class VolumeOperationAnalyzer : public OperationAnalyzer {
 public:
  using OperationAnalyzer::OperationAnalyzer;

  void Analyze(const ViewPair& pair, const Context& context, Analysis& analysis, bool volatile* cancelFlag,
               const AnalysisEncoders& encoders) const override {
    RequireOwnCode(context, analysis);
    const VolumeContext* volumeContext = dynamic_cast<const VolumeContext*>(&context);
    VolumeAnalysis* volumeAnalysis = dynamic_cast<VolumeAnalysis*>(&analysis);
    if (volumeContext == nullptr || volumeAnalysis == nullptr) ThrowContextCastError(COMMON_LINE_TAG);
    Validate(*volumeAnalysis);
    Fill(pair, *volumeContext, *volumeAnalysis, cancelFlag, encoders);
  }

  virtual Zoapi::CommandPtr MakeCommand(const CommandRequest& request, const ViewPair& pair,
                                        const VolumeContext& context, const AnalysisEncoders& encoders) const = 0;

  // A file-system choice and the label or block size that depend on it
  // cannot be answered in one request.
  virtual void Validate(const VolumeAnalysis& analysis) const {
    if (analysis.PossibleFilesystemTypes.IsInit &&
        (analysis.LabelConstraints.IsInit || analysis.PossibleBlockSizes.IsInit))
      ThrowInvalidParameters(COMMON_LINE_TAG);
  }

  virtual void Fill(const ViewPair& pair, const VolumeContext& context, VolumeAnalysis& analysis,
                    bool volatile* cancelFlag, const AnalysisEncoders& encoders) const {
    FillPossibleLetters(pair, context, analysis);
    FillLabelConstraints(pair, context, analysis);
    EvaluateByEngine(pair, context, analysis, cancelFlag,
                     [&](const CommandRequest& request) { return MakeCommand(request, pair, context, encoders); });
  }

 protected:
  ~VolumeOperationAnalyzer() = default;
};

// Create, copy and move analyse the command their codec makes.
class EncodedVolumeAnalyzer final : public VolumeOperationAnalyzer {
 public:
  EncodedVolumeAnalyzer(OperationCode code, ContextEncoder AnalysisEncoders::*encoder)
      : VolumeOperationAnalyzer(code), encoder_(encoder) {}

  Zoapi::CommandPtr MakeCommand(const CommandRequest& request, const ViewPair& pair, const VolumeContext& context,
                                const AnalysisEncoders& encoders) const override {
    return MakeEncodedCommand(encoders.*encoder_, pair, context, request);
  }

 private:
  ContextEncoder AnalysisEncoders::*encoder_;
};

class ChangeVolumeAnalyzer final : public VolumeOperationAnalyzer {
 public:
  ChangeVolumeAnalyzer() : VolumeOperationAnalyzer(OPERATION_CHANGE_VOLUME) {}
  Zoapi::CommandPtr MakeCommand(const CommandRequest& request, const ViewPair& pair, const VolumeContext& context,
                                const AnalysisEncoders&) const override {
    return MakeChangeCommand(pair, context, request);
  }
};

class FormatVolumeAnalyzer final : public VolumeOperationAnalyzer {
 public:
  FormatVolumeAnalyzer() : VolumeOperationAnalyzer(OPERATION_FORMAT_VOLUME) {}
  Zoapi::CommandPtr MakeCommand(const CommandRequest& request, const ViewPair& pair, const VolumeContext& context,
                                const AnalysisEncoders&) const override {
    return MakeFormatCommand(pair, context, request);
  }
};

// Answers only what needs no engine run.
class BreakMirrorAnalyzer final : public VolumeOperationAnalyzer {
 public:
  BreakMirrorAnalyzer() : VolumeOperationAnalyzer(OPERATION_BREAK_MIRROR) {}
  Zoapi::CommandPtr MakeCommand(const CommandRequest&, const ViewPair&, const VolumeContext&,
                                const AnalysisEncoders&) const override {
    return Zoapi::CommandPtr();
  }
  void Validate(const VolumeAnalysis&) const override {}
  void Fill(const ViewPair& pair, const VolumeContext& context, VolumeAnalysis& analysis, bool volatile*,
            const AnalysisEncoders&) const override {
    FillPossibleLetters(pair, context, analysis);
    FillLabelConstraints(pair, context, analysis);
  }
};

class SplitVolumeAnalyzer final : public VolumeOperationAnalyzer {
 public:
  SplitVolumeAnalyzer() : VolumeOperationAnalyzer(OPERATION_SPLIT_VOLUME) {}
  Zoapi::CommandPtr MakeCommand(const CommandRequest& request, const ViewPair& pair, const VolumeContext& context,
                                const AnalysisEncoders&) const override {
    return MakeSplitCommand(pair, context, request);
  }
  void Validate(const VolumeAnalysis&) const override {}
};

class CopyDiskAnalyzer final : public OperationAnalyzer {
 public:
  CopyDiskAnalyzer() : OperationAnalyzer(OPERATION_COPY_DISK) {}
  void Analyze(const ViewPair& pair, const Context& context, Analysis& analysis, bool volatile* cancelFlag,
               const AnalysisEncoders& encoders) const override {
    RequireOwnCode(context, analysis);
    AnalyzeCopyDisk(pair, context, analysis, cancelFlag, encoders.copyDisk);
  }
};

using AnalyzerPtr = boost::shared_ptr<const OperationAnalyzer>;

const std::vector<AnalyzerPtr>& Analyzers() {
  static const std::vector<AnalyzerPtr> analyzers{
      boost::make_shared<EncodedVolumeAnalyzer>(OPERATION_CREATE_VOLUME, &AnalysisEncoders::create),
      boost::make_shared<EncodedVolumeAnalyzer>(OPERATION_COPY_VOLUME, &AnalysisEncoders::copy),
      boost::make_shared<EncodedVolumeAnalyzer>(OPERATION_MOVE_VOLUME, &AnalysisEncoders::move),
      boost::make_shared<ChangeVolumeAnalyzer>(),
      boost::make_shared<FormatVolumeAnalyzer>(),
      boost::make_shared<BreakMirrorAnalyzer>(),
      boost::make_shared<SplitVolumeAnalyzer>(),
      boost::make_shared<CopyDiskAnalyzer>(),
  };
  return analyzers;
}

}  // namespace

template <class Codec>
ContextEncoder EncoderOf() {
  return [](const ViewPair& pair, const Context& context) { return Codec().Encode(pair, context); };
}

const AnalysisEncoders& CodecEncoders() {
  static const AnalysisEncoders encoders{EncoderOf<CreateVolumeCodec>(), EncoderOf<CopyVolumeCodec>(),
                                         EncoderOf<MoveVolumeCodec>(), EncoderOf<CopyDiskCodec>()};
  return encoders;
}

void AnalyzeOperation(const ViewPair& pair, const boost::shared_ptr<Context>& context,
                      const boost::shared_ptr<Analysis>& analysis, bool volatile* cancelFlag) {
  AnalyzeOperation(pair, context, analysis, cancelFlag, CodecEncoders());
}

void AnalyzeOperation(const ViewPair& pair, const boost::shared_ptr<Context>& context,
                      const boost::shared_ptr<Analysis>& analysis, bool volatile* cancelFlag,
                      const AnalysisEncoders& encoders) {
  RequireNotNull(analysis, COMMON_LINE_TAG);
  for (const AnalyzerPtr& analyzer : Analyzers()) {
    if (analyzer->GetCode() != analysis->Opcode) continue;
    RequireNotNull(context, COMMON_LINE_TAG);
    analyzer->Analyze(pair, *context, *analysis, cancelFlag, encoders);
    return;
  }
  throw Common::Error(COMMON_LINE_TAG, Codes::kUnknownOperationCode, Common::Msg(Messages::kUnknownOperationCode));
}

}  // namespace DiskManagementEx
