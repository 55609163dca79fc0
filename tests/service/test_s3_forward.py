"""The forwarding mode's request signing, checked against AWS's published Signature V4 examples
for S3 (no engine needed: the engine tests in tests/integration show the rest)."""

import datetime
import unittest

from s3_forward import _quote, sign

EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
KEYS = ("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1")
WHEN = datetime.datetime(2013, 5, 24, tzinfo=datetime.timezone.utc)
HOST = "examplebucket.s3.amazonaws.com"


class Signing(unittest.TestCase):
    def test_published_examples(self):
        cases = [  # method, path, query, further headers, payload hash, signature
            ("GET", "/test.txt", [], {"Range": "bytes=0-9"}, EMPTY,
             "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"),
            # the query sorted and encoded, a path with a character to encode, headers in any case
            ("GET", "/", [("prefix", "J"), ("max-keys", "2")], {}, EMPTY,
             "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"),
            ("PUT", "/" + _quote("test$file.text"), [],
             {"Date": "Fri, 24 May 2013 00:00:00 GMT", "X-Amz-Storage-Class": "REDUCED_REDUNDANCY"},
             "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
             "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"),
        ]
        for method, path, query, headers, payload, signature in cases:
            with self.subTest(method=method, path=path):
                signed = sign(method, HOST, path, query, headers, payload, *KEYS, now=WHEN)
                self.assertEqual(signed["x-amz-date"], "20130524T000000Z")
                self.assertEqual(signed["x-amz-content-sha256"], payload)
                credential, names, sig = signed["Authorization"].split(", ")
                self.assertEqual(credential, "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/"
                                             "20130524/us-east-1/s3/aws4_request")
                self.assertEqual(names, "SignedHeaders=" + ";".join(
                    sorted(["host", "x-amz-content-sha256", "x-amz-date"] + [h.lower() for h in headers])))
                self.assertEqual(sig, "Signature=" + signature)


if __name__ == "__main__":
    unittest.main()
