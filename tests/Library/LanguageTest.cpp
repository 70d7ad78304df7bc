// Tests of language matching and of the choice of a firmware collation interface.
#include <optional>
#include <string>
#include <vector>

#include "Library/Init.h"
#include "Library/Mem.h"
#include "Library/Misc.h"
#include "Library/Str.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

constexpr char MiscFile[] = "Library/Misc.cpp";
using Text = std::optional<std::string>;

class LanguageTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    Fw.InstallCheckReporter();
    StartLibrary();
  }

  // A pool language text as a string (released), or nullopt for null.
  static Text Take(CHAR8 *Language) {
    if (Language == nullptr) {
      return std::nullopt;
    }
    std::string Copy(Language);
    ReleasePool(Language);
    return Copy;
  }

  // Sets the variable to the text plus its terminator, or deletes it for nullopt.
  void SetLanguageVariable(const std::u16string &Name, const Text &Value) {
    if (!Value) {
      Fw.DeleteVariable(Name, EFI_GLOBAL_VARIABLE);
      return;
    }
    std::vector<UINT8> Bytes(Value->begin(), Value->end());
    Bytes.push_back(0);
    Fw.SetVariable(Name, EFI_GLOBAL_VARIABLE, Bytes);
  }
};

TEST_F(LanguageTest, IsLanguageCodeValid) {
  struct Row {
    int Line;
    const CHAR8 *Language;
    BOOLEAN Iso639Language;
    bool Valid;
    Expressions Checks;
  } Rows[] = {
      {__LINE__, nullptr, TRUE, false, {"Language != ((void *) 0)"}},
      {__LINE__, "eng", TRUE, true, {}},
      {__LINE__, "eng1", TRUE, false, {}},
      {__LINE__, "en", TRUE, false, {}},
      {__LINE__, "ENG", TRUE, false, {}},
      {__LINE__, "", TRUE, false, {}},
      {__LINE__, "en-US", FALSE, true, {}},
      {__LINE__, "eng", FALSE, true, {}},
      {__LINE__, "EN-us", FALSE, true, {}},
      {__LINE__, "x-abc", FALSE, true, {}},
      {__LINE__, "e", FALSE, false, {}},
      {__LINE__, "eX", FALSE, false, {}},
      {__LINE__, "engl", FALSE, false, {}},
      {__LINE__, "", FALSE, false, {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(IsLanguageCodeValid(Row.Language, Row.Iso639Language), Row.Valid ? TRUE : FALSE);
    EXPECT_EQ(ChecksSince(Fw, Mark, MiscFile), Row.Checks);
  }
}

TEST_F(LanguageTest, SearchLanguageList) {
  struct Row {
    int Line;
    const CHAR8 *Supported;
    BOOLEAN Iso639Language;
    std::vector<const CHAR8 *> Candidates;
    Text Match;
    Expressions Checks;
  } Rows[] = {
      {__LINE__, nullptr, FALSE, {"en-US"}, std::nullopt, {"SupportedLanguages != ((void *) 0)"}},
      // RFC 4646 tags: each candidate in its shorter forms, each entry matched by its start.
      {__LINE__, "en-US;fr-FR", FALSE, {"fr-CA"}, "fr-FR", {}},
      {__LINE__, "en-GB;de-DE", FALSE, {"", "en-US"}, "en-GB", {}},
      {__LINE__, ";;en-US;", FALSE, {"en-US"}, "en-US", {}},
      {__LINE__, "zh-Hans;zh-Hant-HK;zh", FALSE, {"zh-Hant-TW"}, "zh-Hant-HK", {}},
      {__LINE__, "eng;en-GB", FALSE, {"en"}, "eng", {}},
      {__LINE__, "en", FALSE, {"en", "en-US"}, "en", {}},
      {__LINE__, "en-US;fr-FR", FALSE, {"de-DE", "fr"}, "fr-FR", {}},
      {__LINE__, "en-US;fr-FR", FALSE, {"fr-CA", "en-US"}, "fr-FR", {}}, // candidate order, not list order
      {__LINE__, "EN-us", FALSE, {"en-US"}, std::nullopt, {}},           // byte for byte
      {__LINE__, "de-DE", FALSE, {"en-US", "fr"}, std::nullopt, {}},
      {__LINE__, "", FALSE, {"en-US"}, std::nullopt, {}},
      {__LINE__, ";;", FALSE, {"en-US"}, std::nullopt, {}},
      {__LINE__, "en-US", FALSE, {}, std::nullopt, {}},
      // A candidate holding a list is searched for its first tag only: 'en-US;fr' as 'en-US'
      // (the whole text, cut back to 'en', would give en-GB), 'fr;en-US' as 'fr'.
      {__LINE__, "en-GB;en-US", FALSE, {"en-US;fr"}, "en-US", {}},
      {__LINE__, "en-US", FALSE, {"fr;en-US"}, std::nullopt, {}},
      // ISO 639-2 codes: three letters at every third position, one walk per candidate.
      {__LINE__, "engfraspa", TRUE, {"fra"}, "fra", {}},
      {__LINE__, "engfraspa", TRUE, {"deu", "eng"}, "eng", {}},
      {__LINE__, "engfraspa", TRUE, {"", "spa"}, "spa", {}},
      {__LINE__, "engfraspa", TRUE, {"spanish"}, "spa", {}},
      {__LINE__, "xengfra", TRUE, {"eng"}, std::nullopt, {}}, // 'eng' only straddles two codes
      {__LINE__, "engfr", TRUE, {"fra"}, std::nullopt, {}},   // a short last code, never read past
      {__LINE__, "engfr", TRUE, {"fr"}, "fr", {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::vector<const CHAR8 *> Candidates = Row.Candidates;
    Candidates.push_back(nullptr);
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(Take(SearchLanguageListV(Row.Supported, Row.Iso639Language, Candidates.data())), Row.Match);
    EXPECT_EQ(ChecksSince(Fw, Mark, MiscFile), Row.Checks);
  }

  // The front end ends the list itself.
  EXPECT_EQ(Take(SearchLanguageList("en-GB;de-DE", FALSE, "de-AT", "en-US")), "de-DE");
  EXPECT_EQ(Take(SearchLanguageList("en-GB;de-DE", FALSE, "fr-FR")), std::nullopt);
  size_t Mark = Fw.FailedChecks().size();
  EXPECT_EQ(Take(SearchLanguageListV("en-US", FALSE, nullptr)), std::nullopt);
  EXPECT_EQ(ChecksSince(Fw, Mark, MiscFile), Expressions{"Languages != ((void *) 0)"});
}

// A copy that finds no pool ends the search with null at once, although a later candidate
// would match too; nothing is left allocated.
TEST_F(LanguageTest, SearchLanguageListWithoutPool) {
  struct Row {
    int Line;
    const CHAR8 *Supported;
    BOOLEAN Iso639Language;
  } Rows[] = {
      {__LINE__, "en-US;fr-FR", FALSE},
      {__LINE__, "frafraeng", TRUE},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Fw.FailAllocationNumber(1);
    const CHAR8 *First = Row.Iso639Language ? "fra" : "fr-FR";
    const CHAR8 *Second = Row.Iso639Language ? "eng" : "en-US";
    EXPECT_EQ(Take(SearchLanguageList(Row.Supported, Row.Iso639Language, First, Second)), std::nullopt);
    EXPECT_TRUE(Fw.LiveBlocks().empty());
    Fw.StopFailingAllocations();
  }
}

TEST_F(LanguageTest, LibMatchLanguageWithCallersLanguage) {
  // The platform language must play no part when the caller names one.
  SetLanguageVariable(u"PlatformLang", "fr-FR");
  SetLanguageVariable(u"Lang", "fra");
  struct Row {
    int Line;
    const CHAR8 *Supported;
    BOOLEAN Iso639Language;
    const CHAR8 *Language;
    Text Match;
  } Rows[] = {
      {__LINE__, "frafraeng", TRUE, "eng1", std::nullopt}, // invalid: not searched
      {__LINE__, "frafraeng", TRUE, "eng", "eng"},
      {__LINE__, "frafraeng", TRUE, "deu", std::nullopt}, // no fallback to English
      {__LINE__, "fr-FR;en-GB", FALSE, "en-US", "en-GB"},
      {__LINE__, "fr-FR;e-x", FALSE, "e", std::nullopt}, // invalid: not searched
      {__LINE__, "fr-FR;en-GB", FALSE, "de-DE", std::nullopt},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(Take(LibMatchLanguage(Row.Supported, Row.Iso639Language, Row.Language)), Row.Match);
  }
}

TEST_F(LanguageTest, LibMatchLanguageWithPlatformLanguage) {
  const std::vector<UINT8> Unterminated100 = [] {
    std::string Value = "fr-CA-" + std::string(94, 'x');
    return std::vector<UINT8>(Value.begin(), Value.end());
  }();
  struct Row {
    int Line;
    const CHAR8 *Supported;
    BOOLEAN Iso639Language;
    Text PlatformLang, Lang;
    bool Unterminated; // PlatformLang: the 100 bytes above instead
    bool UnreadableVariable;
    Text Match;
    Expressions Checks;
  } Rows[] = {
      {__LINE__,
       nullptr,
       FALSE,
       "en-US",
       std::nullopt,
       false,
       false,
       std::nullopt,
       {"SupportedLanguages != ((void *) 0)"}},
      {__LINE__, "en-US;fr-FR", FALSE, "fr-CA", std::nullopt, false, false, "fr-FR", {}},
      {__LINE__, "en-GB;de-DE", FALSE, std::nullopt, std::nullopt, false, false, "en-GB", {}},
      {__LINE__, "en-GB;de-DE", FALSE, "de-DE", std::nullopt, false, true, "en-GB", {}},
      {__LINE__, "de-DE", FALSE, "fr-FR", std::nullopt, false, false, std::nullopt, {}},
      {__LINE__, "en", FALSE, "en", "eng", false, false, "en", {}},
      {__LINE__, "fr-FR;en-US", FALSE, std::nullopt, "fra", false, false, "en-US", {}},    // Lang is not read
      {__LINE__, "en-US;engl-x", FALSE, "engl", std::nullopt, false, false, "engl-x", {}}, // not validated
      {__LINE__, "en-US;fr-FR", FALSE, std::nullopt, std::nullopt, true, false, "fr-FR", {}},
      {__LINE__, "engfraspa", TRUE, std::nullopt, "fra", false, false, "fra", {}},
      {__LINE__, "engfraspa", TRUE, std::nullopt, "deu", false, false, "eng", {}},
      {__LINE__, "spaeng", TRUE, "es-ES", std::nullopt, false, false, "eng", {}}, // PlatformLang is not read
      {__LINE__, "spaeng", TRUE, std::nullopt, "spa", false, true, "eng", {}},
      {__LINE__, "frafra", TRUE, std::nullopt, "eng", false, false, std::nullopt, {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    SetLanguageVariable(u"PlatformLang", Row.PlatformLang);
    if (Row.Unterminated) {
      Fw.SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, Unterminated100);
    }
    SetLanguageVariable(u"Lang", Row.Lang);
    if (Row.UnreadableVariable) {
      Fw.FailServiceCall(sim::Service::GetVariable, 1, EFI_DEVICE_ERROR);
    }
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(Take(LibMatchLanguage(Row.Supported, Row.Iso639Language, nullptr)), Row.Match);
    EXPECT_EQ(ChecksSince(Fw, Mark, MiscFile), Row.Checks);
    EXPECT_TRUE(Fw.LiveBlocks().empty());
  }
}

// Interfaces of both collation protocols on handles of their own, with the platform languages
// set per row.
class CollationSelectionTest : public LanguageTest {
protected:
  enum Kind { Uefi2, Efi110 };
  struct Interface {
    Kind Protocol;
    const CHAR8 *Languages;
    bool NullInterface = false;
  };

  static const EFI_GUID &Guid(Kind Protocol) {
    return Protocol == Uefi2 ? EFI_UNICODE_COLLATION2_PROTOCOL_GUID : EFI_UNICODE_COLLATION_PROTOCOL_GUID;
  }

  // Installs the interfaces in order; Installed[N] is the interface of Interfaces[N].
  void Install(const std::vector<Interface> &Interfaces) {
    Installed.assign(Interfaces.size(), EFI_UNICODE_COLLATION_PROTOCOL{});
    for (size_t Index = 0; Index < Interfaces.size(); ++Index) {
      Installed[Index].SupportedLanguages = (CHAR8 *)Interfaces[Index].Languages;
      Handles.push_back({Fw.NewHandle(), Interfaces[Index].Protocol});
      Fw.InstallProtocol(Handles.back().first, Guid(Interfaces[Index].Protocol),
                         Interfaces[Index].NullInterface ? nullptr : &Installed[Index]);
    }
  }

  void UninstallAll() {
    for (const auto &[Handle, Protocol] : Handles) {
      Fw.UninstallProtocol(Handle, Guid(Protocol));
    }
    Handles.clear();
  }

  // The index of the current interface among Installed, or -1 for the built-in one.
  int Selected() const {
    for (size_t Index = 0; Index < Installed.size(); ++Index) {
      if (LibCollation == &Installed[Index]) {
        return (int)Index;
      }
    }
    EXPECT_EQ(LibCollation, &BuiltinCollation);
    return -1;
  }

  std::vector<EFI_UNICODE_COLLATION_PROTOCOL> Installed;
  std::vector<std::pair<EFI_HANDLE, Kind>> Handles;
};

TEST_F(CollationSelectionTest, LibSelectCollation) {
  struct Row {
    int Line;
    std::vector<Interface> Interfaces;
    Text PlatformLang, Lang;
    bool FailFirstOpen;
    EFI_STATUS Status;
    int Selected;
  } Rows[] = {
      // Nothing to choose from: the last search's LocateHandleBuffer error.
      {__LINE__, {}, "en-US", "eng", false, EFI_NOT_FOUND, -1},
      // As on a common virtual machine's firmware: "en" (UEFI 2) wins over "eng" (EFI 1.10).
      {__LINE__, {{Efi110, "eng"}, {Uefi2, "en"}}, "en", "eng", false, EFI_SUCCESS, 1},
      {__LINE__, {{Uefi2, "de-DE"}, {Uefi2, "fr-FR"}, {Efi110, "engfra"}}, "en-US", "eng", false, EFI_SUCCESS, 2},
      {__LINE__, {{Uefi2, "fr-FR"}, {Uefi2, "en-GB"}}, "de-DE", std::nullopt, false, EFI_SUCCESS, 1},
      // The handles' order decides, not the order of the candidate languages.
      {__LINE__, {{Uefi2, "en-US"}, {Uefi2, "fr-FR;en-US"}}, "fr-FR", std::nullopt, false, EFI_SUCCESS, 0},
      {__LINE__, {{Uefi2, nullptr}, {Uefi2, "en-US"}}, std::nullopt, std::nullopt, false, EFI_SUCCESS, 1},
      {__LINE__, {{Uefi2, "en-US", true}, {Uefi2, "en-US"}}, std::nullopt, std::nullopt, false, EFI_SUCCESS, 1},
      {__LINE__, {{Uefi2, "en-US"}, {Uefi2, "en-US"}}, std::nullopt, std::nullopt, true, EFI_SUCCESS, 1},
      // No UEFI 2 match and no EFI 1.10 interface at all.
      {__LINE__, {{Uefi2, "de-DE"}}, "fr-FR", "fra", false, EFI_NOT_FOUND, -1},
      {__LINE__, {{Uefi2, "de-DE"}, {Efi110, "deu"}}, "fr-FR", "fra", false, EFI_UNSUPPORTED, -1},
      {__LINE__, {{Efi110, "fraeng"}}, std::nullopt, "fra", false, EFI_SUCCESS, 0},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Install(Row.Interfaces);
    SetLanguageVariable(u"PlatformLang", Row.PlatformLang);
    SetLanguageVariable(u"Lang", Row.Lang);
    if (Row.FailFirstOpen) {
      Fw.FailServiceCall(sim::Service::OpenProtocol, 1, EFI_ACCESS_DENIED);
    }
    EXPECT_EQ(LibSelectCollation(Fw.ImageHandle()), Row.Status);
    EXPECT_EQ(Selected(), Row.Selected);
    EXPECT_TRUE(Fw.LiveBlocks().empty());
    UninstallAll();
    LibCollation = &BuiltinCollation;
  }
}

TEST_F(CollationSelectionTest, SelectCollationByProtocolFailures) {
  Install({{Uefi2, "en-US"}});
  size_t Mark = Fw.FailedChecks().size();
  EXPECT_EQ(SelectCollationByProtocol(Fw.ImageHandle(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ChecksSince(Fw, Mark, MiscFile), Expressions{"Protocol != ((void *) 0)"});

  Fw.FailServiceCall(sim::Service::LocateHandleBuffer, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SelectCollationByProtocol(Fw.ImageHandle(), &EFI_UNICODE_COLLATION2_PROTOCOL_GUID), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Selected(), -1);
}

// Start-up selects once, with an image handle, while the built-in interface is current.
TEST_F(CollationSelectionTest, StartupSelection) {
  ResetLibraryState();
  Install({{Uefi2, "en"}, {Efi110, "eng"}});
  SetLanguageVariable(u"PlatformLang", "en");
  SetLanguageVariable(u"Lang", "eng");

  LibStartup(nullptr, Fw.SystemTable());
  EXPECT_EQ(Selected(), -1);

  LibStartup(Fw.ImageHandle(), Fw.SystemTable());
  EXPECT_EQ(Selected(), 0);

  // Once a firmware interface is current a later start-up keeps it without searching again.
  UninstallAll();
  const size_t Searches = Fw.ServiceCalls(sim::Service::LocateHandleBuffer);
  LibStartup(Fw.ImageHandle(), Fw.SystemTable());
  EXPECT_EQ(Fw.ServiceCalls(sim::Service::LocateHandleBuffer), Searches);
  EXPECT_EQ(Selected(), 0);
}

} // namespace
