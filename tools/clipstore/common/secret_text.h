/* SPDX-License-Identifier: MIT
 *
 * Texts that look like secrets whoever copies them: a private key block,
 * an access token of a service whose tokens have a public, distinctive
 * format, or a lone payment card number. The watchers skip such copies as
 * they skip a password manager's. */
#ifndef CLIPSTORE_SECRET_TEXT_H
#define CLIPSTORE_SECRET_TEXT_H

#include <stddef.h>

/* What a text looks like. */
typedef enum SecretKind {
  SECRET_NONE,
  SECRET_PRIVATE_KEY,
  SECRET_GITHUB_TOKEN,
  SECRET_GITLAB_TOKEN,
  SECRET_AWS_KEY_ID,
  SECRET_SLACK_TOKEN,
  SECRET_STRIPE_KEY,
  SECRET_GOOGLE_API_KEY,
  SECRET_NPM_TOKEN,
  SECRET_PYPI_TOKEN,
  SECRET_CARD_NUMBER,
} SecretKind;

/* The secret the text holds, looking at all of it in one pass whose cost
 * grows with its length only:
 * - a text containing the first line of a private key block,
 *   "-----BEGIN [WORDS ]PRIVATE KEY-----" (PEM, OpenSSH, PKCS#8, the
 *   encrypted kinds) or "-----BEGIN PGP PRIVATE KEY BLOCK-----";
 * - a text containing a token as a word of its own (no letter, digit or
 *   '_' just before it, none of its own characters just after): GitHub's
 *   gh[pousr]_ and 36 letters or digits, github_pat_ and 82; GitLab's
 *   glpat- and at least 20; AWS access key ids, AKIA or ASIA and 16
 *   capitals or digits; Slack's xox[abprs]- and at least 10; Stripe's
 *   sk_live_ or rk_live_ and at least 24; Google's AIza and 35; npm's
 *   npm_ and 36; PyPI's pypi-AgEIcHlwaS5vcmc and at least 16 more;
 * - a text that is, once white space around it is trimmed, nothing but a
 *   card number: 13 to 19 digits, single spaces or dashes allowed between
 *   them, the first digit 2 to 6 (the card networks' own), passing the
 *   Luhn check.
 * SECRET_NONE when it holds none of them. */
SecretKind find_secret(const unsigned char *text, size_t len);

/* What the kind is, for a message: "a private key", "a GitHub token". */
const char *secret_kind_name(SecretKind kind);

#endif
