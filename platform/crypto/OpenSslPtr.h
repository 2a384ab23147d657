#pragma once
// Owners of OpenSSL objects: std::unique_ptr with the object's own free function, so an owner
// is declared without passing a deleter.
//
//   OpenSslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <memory>

template <auto Free>
struct OpenSslFree
{
    template <typename T>
    void operator()(T* object) const
    {
        // The result of the free functions that return one (BIO_free) says only whether the
        // pointer was null.
        static_cast<void>(Free(object));
    }
};

template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

using BioPtr = OpenSslPtr<BIO, BIO_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
