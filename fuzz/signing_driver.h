#pragma once

// What the signing fuzz targets share: a fixed test key, its certificate made once at start in a
// store folder of its own (named by ASSINADOR_NFSE_STORE, removed at exit), and the decoding of
// an input into a document. An input that starts with the byte 0xFF is read as UTF-16LE (lone
// surrogates included), any other as UTF-8.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/certstore/store.h"
#include "platform/openssl_handles.h"
#include "platform/text.h"
#include "platform/xmldsig/library_scope.h"
#include "server/classes/digital_certificate.h"

namespace signing_fuzz {

// A test key, fixed so that runs repeat; it signs nothing but fuzz inputs.
inline constexpr const char kTestKey[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEAxp7BiQZAqWDKG4PPdnScxHNagNRmpy/pz31MnJXZzMAkhfK6\n"
    "EteLecj8f1un63hWH8hZZra5bUrtpoZRHxzSpwn8BmPBNbOe2xtgfg4fACzJxo7o\n"
    "LiDIJvmintBeG8YENmyFXUeg+geXd/XDAOxEuYXhZgjneXDn6A5mmnPKjO35qWHR\n"
    "Zn0HxICicaX+9H5dca/FgyKq/OIU+srdqtcRfGKWD57brejI0LzWxcg1jJ2IHAKY\n"
    "Gh2pze7VZoVJb6/2T8kTtQyY4TSJTiIZG16NYmlbVKO7FDEmBrMoSKTjjRfHkP+B\n"
    "ueYiNmq1F8rknJgEqeyV3MBBs2ltywJFsg3hoQIDAQABAoIBAEZIThalKkNlVw8m\n"
    "dManXAPeB8P3pP17JGLCJVZxZjkgMqxdaD+bmyS0nLiaX9Cga+ViOVRxyyqj7XVU\n"
    "KSd3xQjLrS07plZQ4aEJznq8l3ax4pKK5hjQi9LS2hsVg3+TcdEqVITeAFYJUq1l\n"
    "vyO391eoysoW04XzEHTah68W0zFLssZdugl+Kuq+G0c5G+Yhcmen4Kw791ZESxXr\n"
    "exOEMh00a8N/YlqOwiKRWN+9jjTTLjxeOu0kk48zWec1fKRlQm/kYnbjxw+NovUD\n"
    "Mst4Ui+Hx15M9UZE3xEfXxUG0XQ+ELTs+2imz4YlFOFG9CEkKPBk3j1nxZ/SfsEs\n"
    "cZ0/l3sCgYEA5Q5TShkMXDOU8pTqL1mmGbKmv3SP0R1CtqpfcKeLk1RiSDhZJNAB\n"
    "TkERHV3Mdg60fINONJmnROn19K2RQln3j9xnU9VPQKodkOpTih6sRR8qOS83Rjp0\n"
    "B81Krw+6WaDQtxkAPRMC/yULJRtn71AWUNUgpQVJYL1sfwhEmyHOyb8CgYEA3fvm\n"
    "43b3ckTmefBHiSmPCBAO9BhhWIsjvR1f4nT0efZod+woD0dhclKQiSuYZcd4UHfi\n"
    "1QAvB72Ho3o4RFSdue52khYxPl6GPkmFcwjTtlFSXUw9G/1VGAU4zgqoiABiin0L\n"
    "n2WEcq/qDriBCPVRQcUoELgis1SDgLYFkjb+bJ8CgYBRuLiymRk11BlyKvsahauj\n"
    "Q4AGkrm06/GfZk3CzaQYnmSqS6BSZ/vvRXurtIl8HWb7fYVrct6g0bA06bAHsj2H\n"
    "ECW1XUd3VLpTt6aygpsH1kSkPlpELhqzpeTdbIkZ7SxKBxt0rtHE4hyF0q9UTIiJ\n"
    "smCBP8+cOjj5YaPIjVlP1QKBgEccJNCFEat3SuWRBTl5KKqKil/DV5vHpsE0Ib0n\n"
    "fhF7z+dqrUKHuT2oGUj3wDAKgA42+WEGWAqAumyyAEhTWttu+mi91zSFjzdw0eER\n"
    "2NA0qM/eVk0bECFLuvC2FVrL1MVMXWbIXG9ozu+8RwmZnFgXUkhY1DTiQ+X9aTd3\n"
    "inU9AoGBAK/+jAhjW2a5lTmbwyZlucUlt3dSaddeQ3OQJQn6cdRxq2MH7yGqeG7t\n"
    "GMGlFYLzOAOFjcBxIZDV/yUqFS66XQ41nqyDyqBXL4t9dPpSmfgDGbv9RGDTVUJL\n"
    "aziDSsO441AVgHXPMusU/V8ku2hmw1Tw1j1S4FZ8VFzECcBTCdW6\n"
    "-----END RSA PRIVATE KEY-----\n";

struct TSigner {
  ICertificate2Ptr certificate;
  IStore3 memory;
};

inline TSigner& Signer() {
  static TSigner* signer = [] {
    static TXmlLibraryScope scope;
    BioPtr keyBio{BIO_new_mem_buf(kTestKey, -1)};
    EvpPkeyPtr key{PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)};
    X509Ptr certificate{X509_new()};
    if (!key || !certificate) std::abort();
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 0x0A1B2C);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3650L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("EMPRESA TESTE LTDA"), -1, -1,
                               0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) std::abort();

    static std::string folder =
        (std::filesystem::temp_directory_path() / "sign-fuzz-XXXXXX").string();
    if (!::mkdtemp(folder.data())) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    {
      BioPtr out{BIO_new_file((std::filesystem::path(folder) / "teste.pem").c_str(), "w")};
      if (!out || PEM_write_bio_X509(out.get(), certificate.get()) != 1 ||
          PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
              1)
        std::abort();
    }
    ::setenv("ASSINADOR_NFSE_STORE", folder.c_str(), 1);
    auto* made = new TSigner;
    made->certificate = TDigitalCertificate().getCertificateBySerial(u"0A1B2C");
    made->memory.Open(CAPICOM_MEMORY_STORE, u"Memoria", CAPICOM_STORE_OPEN_MAXIMUM_ALLOWED);
    made->memory.Add(made->certificate);
    return made;
  }();
  return *signer;
}

inline Text Decode(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize > 0 && AData[0] == 0xFF) {
    Text out;
    for (std::size_t i = 1; i + 1 < ASize; i += 2)
      out.push_back(static_cast<char16_t>(AData[i] | (AData[i + 1] << 8)));
    return out;
  }
  return text::FromUtf8(std::string_view(reinterpret_cast<const char*>(AData), ASize));
}

}  // namespace signing_fuzz
