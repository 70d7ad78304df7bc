// BridgeLegacyShellBindable against handle databases shaped as the binding would find them.
#include <optional>
#include <vector>

#include "tests/bridge/BridgeFixture.h"

namespace {

// A shell services interface as the binding judges it.
enum class Services { Acceptable, BadSignature, MajorZero, NullInterface };

SHELL_SERVICES_PROTOCOL ServicesOf(Services Kind, const SHELL_SERVICES_PROTOCOL &Model) {
  SHELL_SERVICES_PROTOCOL Out = Model;
  Out.V2Signature = SHELL_SERVICES_V2_SIGNATURE;
  Out.MajorVersion = 2;
  if (Kind == Services::BadSignature) {
    Out.V2Signature.Data1 ^= 0x100;
  } else if (Kind == Services::MajorZero) {
    Out.MajorVersion = 0;
  }
  return Out;
}

using LegacyShellTest = BridgeTest;

TEST_F(LegacyShellTest, BindableOnlyWithTheApplicationInterfaceAndAnAcceptableServicesInterface) {
  using enum Services;
  constexpr auto None = std::nullopt;
  // Count interfaces that the binding refuses, but for the last one.
  const auto Handles = [](size_t Count, Services Last) {
    std::vector<Services> Kinds(Count - 1, MajorZero);
    Kinds.push_back(Last);
    return Kinds;
  };
  struct Row {
    int Line;
    bool AppOnImage;
    std::optional<Services> OnImage;
    std::vector<Services> Others; // on further handles, in installation order
    bool LocateFails;             // the search of the other handles fails
    BOOLEAN Bindable;
  } Rows[] = {
      {__LINE__, true, Acceptable, {}, false, TRUE},
      {__LINE__, false, Acceptable, {Acceptable}, false, FALSE},
      {__LINE__, true, None, {}, false, FALSE},
      {__LINE__, true, BadSignature, {}, false, FALSE},
      {__LINE__, true, MajorZero, {}, false, FALSE},
      // Only unacceptable interfaces anywhere.
      {__LINE__, true, None, {BadSignature}, false, FALSE},
      {__LINE__, true, MajorZero, {BadSignature, MajorZero, NullInterface}, false, FALSE},
      {__LINE__, true, NullInterface, {NullInterface}, false, FALSE},
      // One acceptable interface, wherever it is among the others.
      {__LINE__, true, None, {Acceptable}, false, TRUE},
      {__LINE__, true, BadSignature, {Acceptable, MajorZero}, false, TRUE},
      {__LINE__, true, MajorZero, {BadSignature, NullInterface, Acceptable}, false, TRUE},
      {__LINE__, true, MajorZero, {Acceptable, Acceptable}, false, TRUE},
      // More handles than the list's first guess holds: the list grown to fit them, every one looked at.
      {__LINE__, true, MajorZero, Handles(64, BadSignature), false, FALSE},
      {__LINE__, true, MajorZero, Handles(64, Acceptable), false, TRUE},
      // A search that fails finds nothing.
      {__LINE__, true, MajorZero, {Acceptable}, true, FALSE},
  };
  const SHELL_SERVICES_PROTOCOL Model = *Fw.ShellServices();
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    StartLibrary();
    const EFI_HANDLE Image = Fw.ImageHandle();
    if (!Row.AppOnImage) {
      Fw.UninstallProtocol(Image, SHELL_APP_PROTOCOL_GUID);
    }
    SHELL_SERVICES_PROTOCOL ImageServices = ServicesOf(Row.OnImage.value_or(Acceptable), Model);
    Fw.UninstallProtocol(Image, SHELL_SERVICES_PROTOCOL_GUID);
    if (Row.OnImage) {
      Fw.InstallProtocol(Image, SHELL_SERVICES_PROTOCOL_GUID, *Row.OnImage == NullInterface ? nullptr : &ImageServices);
    }
    std::vector<SHELL_SERVICES_PROTOCOL> Others;
    for (Services Kind : Row.Others) {
      Others.push_back(ServicesOf(Kind, Model));
    }
    std::vector<EFI_HANDLE> OtherHandles;
    for (size_t Index = 0; Index < Others.size(); ++Index) {
      OtherHandles.push_back(Fw.NewHandle());
      Fw.InstallProtocol(OtherHandles.back(), SHELL_SERVICES_PROTOCOL_GUID,
                         Row.Others[Index] == NullInterface ? nullptr : &Others[Index]);
    }
    if (Row.LocateFails) {
      Fw.FailServiceCall(sim::Service::LocateHandle, 1, EFI_DEVICE_ERROR);
    }

    EXPECT_EQ(BridgeLegacyShellBindable(Image), Row.Bindable);
    EXPECT_TRUE(Fw.LiveBlocks().empty()) << "the handle list is released";

    for (EFI_HANDLE Handle : OtherHandles) {
      Fw.UninstallProtocol(Handle, SHELL_SERVICES_PROTOCOL_GUID);
    }
    Fw.UninstallProtocol(Image, SHELL_SERVICES_PROTOCOL_GUID);
    Fw.InstallProtocol(Image, SHELL_SERVICES_PROTOCOL_GUID, Fw.ShellServices());
    if (!Row.AppOnImage) {
      Fw.InstallProtocol(Image, SHELL_APP_PROTOCOL_GUID, Fw.ShellApp());
    }
  }
}

} // namespace
