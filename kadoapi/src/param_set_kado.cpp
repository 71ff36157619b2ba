// ParamSet: reader and writer of parameter text, reference expansion,
// file-name lookups and enhanced file names.
#include "param_set_kado.h"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

#include "file_util_kado.h"
#include "logger_kado.h"
#include "printf_kado.h"
#include "string_util_kado.h"

namespace Kado {

namespace {

// Include levels: the text given to read_stream and 63 nested includes.
const int cilMaxS = 64;

ParamReadLimits& LimitsS()
{
    // One set of limits for the whole process. The reader fetches them at each check, so a change
    // applies from the next check on, even within a running read.
    static ParamReadLimits limits;
    return limits;
}

// The cast is needed because isalnum is undefined for negative values, which a plain char can
// hold.
bool FIsAlnumS(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; }

bool FIsStreamTypeS(const std::string& type)
{
    return type == "istream" || type == "std::istream" || type == "ostream" ||
           type == "std::ostream";
}

// Anything written in the form of a pointer text, whether or not it names
// a live object of this process.
bool FLooksLikePointerTextS(const std::string& text)
{
    return ParameterSet::has_ptr_string_form(text);
}

// Text for double quotes: C escapes, and "$" written "$$" so that reading
// gives it back unexpanded.
std::string EscapeForQuotesS(const std::string& text)
{
    std::string quoted;
    // Escaping comes first and doubling second, the reverse of reading, which decodes escapes and
    // then expands. So a$b is written a$$b and comes back as a$b.
    for (char c : ConvertStringToCFormatG(text)) {
        if (c == '$') quoted += '$';
        quoted += c;
    }
    return quoted;
}

// Replaces the references of text (marker followed by a name, or by a name
// in round or curly brackets; two markers stand for one) by their values in
// set. Returns false when a name was undefined; raises for an undefined name
// only when fRaise is set, and always for an unterminated bracket.
// With cchMax, stops (returning true) once the text would grow past it and
// sets *pfTooLong.
bool FExpandInPlaceRefS(std::string& text, const ParameterSet& set, char marker, bool fRaise,
                        std::string* pszUndefined = nullptr, size_t cchMax = (size_t)-1,
                        bool* pfTooLong = nullptr)
{
    // A marker of zero selects the default "@"; the parameter reader passes "$".
    if (marker == 0) marker = '@';
    const std::string original = text;
    std::string undefined;
    bool fAllFound = true;
    size_t ich = 0;
    while (ich < text.size()) {
        if (text[ich] != marker) {
            ++ich;
            continue;
        }
        // A lone marker at the very end stays as it is.
        if (ich + 1 >= text.size()) break;
        const char chNext = text[ich + 1];
        if (chNext == marker) {
            // One of the two markers is removed and the other stepped over, so that it cannot
            // start a reference: "$$x" becomes "$x" and the scan goes on at the x.
            text.erase(ich, 1);
            ++ich;
            continue;
        }
        std::string name;
        size_t cchRef = 0;
        if (chNext == '(' || chNext == '{') {
            // The first closing bracket of the same kind ends the name, so references do not nest.
            // In "$(a)" the name is "a" and the reference is 4 characters long.
            const size_t ichClose = text.find(chNext == '(' ? ')' : '}', ich + 2);
            if (ichClose == std::string::npos)
                KADO_THROW(
                    std::invalid_argument("ParamSet: unterminated escape sequence: " + original));
            name = text.substr(ich + 2, ichClose - ich - 2);
            cchRef = ichClose - ich + 1;
        } else if (FIsAlnumS(chNext) || chNext == '_') {
            size_t ichEnd = ich + 1;
            while (ichEnd < text.size() && (FIsAlnumS(text[ichEnd]) || text[ichEnd] == '_'))
                ++ichEnd;
            name = text.substr(ich + 1, ichEnd - ich - 1);
            cchRef = ichEnd - ich;
        } else {
            // A marker before any other character is ordinary text, as in "$-".
            ++ich;
            continue;
        }
        std::string value;
        // An empty name, as in "$()", is replaced by nothing and is not an error. An undefined one
        // is also replaced by nothing, but it is recorded; only the first such name is reported.
        if (!name.empty() && !set.find(name, value, false)) {
            value.clear();
            if (fAllFound) undefined = name;
            fAllFound = false;
        }
        // The new length is worked out before the replacement, so an oversized result is not
        // built. The text is left half expanded and the return value is true, so a caller that
        // sets a limit must look at pfTooLong.
        if (text.size() - cchRef + value.size() > cchMax) {
            if (pfTooLong != nullptr) *pfTooLong = true;
            return true;
        }
        text.replace(ich, cchRef, value);
        // Steps past the inserted value without scanning it. Markers inside a value are therefore
        // not expanded again, and a parameter that refers to itself cannot loop.
        ich += value.size();
    }
    if (pszUndefined != nullptr) *pszUndefined = undefined;
    if (!fAllFound && fRaise) {
        const std::string prefix = set.full_name(std::string());
        std::string full;
        if (!prefix.empty()) full = ", full name: " + prefix + undefined;
        KADO_THROW(std::invalid_argument("ParamSet (" + set.get_name() +
                                         "): undefined parameter (" + undefined + full +
                                         ") when expanding string: " + original));
    }
    return fAllFound;
}

// ---------------------------------------------------------------------------
// Reader

struct IncludeLevelPS {
    PtrAuto<std::istream> pisOwnedM;  // null for the caller's stream
    std::istream* pisM = nullptr;
    std::string szNameM;  // defining file of the entries, base of include names
    std::string szFileM;  // file named in the outermost error message
    int cLineM = 0;
};

// Kinds are decided after expansion. A bare word whose expansion reads as a number becomes tokIntE
// or tokRealE, while quoted text keeps its quote kind even when it holds only digits.
enum TokKind {
    tokEofE,
    tokCharE,
    tokDQuoteE,
    tokSQuoteE,
    tokIncludeE,
    tokIntE,
    tokRealE,
    tokWordE,
    tokNewlineE
};

// The same character can mean different things by position, so the caller says what it expects.
// "{" stands alone only after a name, "}" only at a statement's start, round brackets only in
// values and lists, and the newline is a token only after an include.
enum TokContext {
    ctxStatementE,
    ctxAfterNameE,
    ctxValueE,
    ctxListE,
    ctxAfterValueE,
    ctxIncludeEndE
};

struct Token {
    TokKind kind = tokEofE;
    std::string value;          // what the token yields
    std::string written;        // the token as written
    bool fSpaceBefore = false;  // preceded by white space or a comment
};

// One reader serves one read. run() asks for tokens, the token functions ask for characters, and
// FTokGetLineRefS supplies lines from the innermost open file, dropping files that have ended. The
// parser does not see those changes of file, so a statement may begin in an included file and end
// in the one that includes it.
class ParamSetRead {
public:
    ParamSetRead(ParamSet& set, std::istream& is, const std::string& name, const std::string& file,
                 bool restricted)
        : setM(set), fRestrictedM(restricted)
    {
        // The first level borrows the caller's stream: pisOwnedM stays null, so popping the level
        // does not close it.
        rgilM.emplace_back(new IncludeLevelPS);
        rgilM.back()->pisM = &is;
        rgilM.back()->szNameM = name;
        rgilM.back()->szFileM = file;
    }

    void run();

    // Where the reader stood when an error arose.
    bool has_level() const { return !rgilM.empty(); }
    // level_line() and level_file() need an open level; has_level() has to be asked first, as the
    // stack is empty once all input is used up.
    int level_line() const { return rgilM.back()->cLineM; }
    const std::string& level_file() const { return rgilM.back()->szFileM; }
    void close_all() { rgilM.clear(); }

private:
    std::string SzErrFileR() const
    {
        if (!rgilM.empty())
            return rgilM.back()->szNameM.empty() ? "<unknown_file>" : rgilM.back()->szNameM;
        // At the end of input all levels are gone, so messages name the file that was closed last.
        return szLastClosedM.empty() ? "<unknown_file>" : szLastClosedM;
    }
    // The name of the current level: the defining file of what it stores.
    const std::string& SzCurNameR() const
    {
        return rgilM.empty() ? szLastClosedM : rgilM.back()->szNameM;
    }
    [[noreturn]] void error(const std::string& message)
    {
        KADO_THROW(std::invalid_argument(message));
    }

    bool FTokGetLineRefS();
    bool FEnsureChar();
    char ch() const { return szLineM[ichTokM]; }
    // A zero stands for the end of the line. It cannot be confused with text, because lines are
    // cut at the first NUL.
    char ch_next() const { return ichTokM + 1 < szLineM.size() ? szLineM[ichTokM + 1] : '\0'; }

    Token TokGetTokenRefS(TokContext ctx);
    void read_quoted(Token& tok);
    void read_word(Token& tok, TokContext ctx);
    void expand(Token& tok, const std::string& text);
    std::string read_list();
    void include(const Token& tokFile);
    void store(const std::string& key, const std::string& value, const std::string& file);

    ParamSet& setM;
    bool fRestrictedM;
    std::vector<std::unique_ptr<IncludeLevelPS>> rgilM;
    std::string szLineM;
    size_t ichTokM = 0;
    // The prefix of the open "{" blocks, and its length before each.
    std::string szPrefixM;
    std::vector<size_t> rgcchPrefixM;
    std::string szKeyM;   // the parameter whose value is being read
    size_t cchReadM = 0;  // bytes stored so far, and what list items grew by
    int cIncludesM = 0;
    std::string szLastClosedM;
};

// Reads the next line of the innermost level; levels that are finished are
// removed. False when no input is left.
bool ParamSetRead::FTokGetLineRefS()
{
    while (!rgilM.empty()) {
        IncludeLevelPS& il = *rgilM.back();
        std::string line;
        // Newlines are kept and blank lines are not skipped, so that cLineM matches the line
        // numbers of the file.
        const bool fLine = ReadLineG(*il.pisM, line, false, false, std::string());
        ++il.cLineM;
        // A line holding nothing but the byte 4 ends the level just as the end of the file does.
        if (fLine && line != "\x04\n" && line != "\x04") {
            // Parameter text is C text: a NUL byte ends what the line says.
            size_t const nul = line.find('\0');
            if (nul != std::string::npos) line.resize(nul);
            // Each line handed on ends in a newline, even the last one of a file. The comment rule
            // relies on it, and it keeps a word from running on into the next file.
            if (line.empty() || line.back() != '\n') line += '\n';
            szLineM = line;
            ichTokM = 0;
            return true;
        }
        // The name is saved before the level goes, as messages and SzCurNameR still need it
        // afterwards.
        szLastClosedM = il.szNameM;
        rgilM.pop_back();
    }
    szLineM.clear();
    ichTokM = 0;
    return false;
}

bool ParamSetRead::FEnsureChar()
{
    // A loop, so that it also holds after a line has been used up or cleared by include(). ch()
    // may be called only after this has returned true.
    while (ichTokM >= szLineM.size())
        if (!FTokGetLineRefS()) return false;
    return true;
}

void ParamSetRead::expand(Token& tok, const std::string& text)
{
    tok.value = text;
    bool fTooLong = false;
    const size_t cchMax = LimitsS().value_bytes;
    // Raising is turned off so that the message can be built here with the file name in it.
    const bool fFound = FExpandInPlaceRefS(tok.value, setM, '$', false, nullptr, cchMax, &fTooLong);
    // Length is tested before fFound because the helper returns true when it stops early. The
    // second test catches text that was too long already and held no reference to trip the limit.
    if (fTooLong || tok.value.size() > cchMax)
        error("Value of " + (szKeyM.empty() ? std::string("a parameter name") : szKeyM) +
              " longer than " + std::to_string(cchMax) + " bytes after expansion (" + SzErrFileR() +
              ")");
    if (!fFound) error("Undefined parameter when expanding string (" + SzErrFileR() + "): " + text);
}

void ParamSetRead::read_quoted(Token& tok)
{
    const char chQuote = ch();
    ++ichTokM;
    std::string raw;
    for (;;) {
        // Quoted text may run over several lines; the newlines become part of it.
        if (!FEnsureChar()) error("File ended in middle of quote expression: " + SzErrFileR());
        const char c = ch();
        ++ichTokM;
        if (c == chQuote) break;
        raw += c;
        // The character after a backslash is taken unseen, so an escaped quote does not end the
        // text. Both characters stay in raw and are decoded together below.
        if (c == '\\') {
            if (!FEnsureChar()) error("File ended after backslash: " + SzErrFileR());
            raw += ch();
            ++ichTokM;
        }
    }
    tok.written = std::string(1, chQuote) + raw + chQuote;
    std::string decoded;
    if (!ConvertStringFromCFormatG(raw, decoded))
        error("Invalid quote expression: " + SzErrFileR());
    // Only double quotes expand references; in single quotes a "$" is an ordinary character.
    if (chQuote == '"') {
        tok.kind = tokDQuoteE;
        expand(tok, decoded);
    } else {
        tok.kind = tokSQuoteE;
        tok.value = decoded;
    }
}

void ParamSetRead::read_word(Token& tok, TokContext ctx)
{
    // Finds the end of a bare word on the current line, expands it, and classifies the result.
    const size_t ichStart = ichTokM;
    size_t ich = ichStart + 1;  // the first character always belongs to the word
    for (; ich < szLineM.size(); ++ich) {
        const char c = szLineM[ich];
        if (IsSpaceG(c) || c == '=' || c == ';' || c == '"' || c == '\'') break;
        if (c == '/' && ich + 1 < szLineM.size()) {
            const char cNext = szLineM[ich + 1];
            if (cNext == '*') break;
            if (cNext == '/') {
                // Two slashes start a comment unless a letter, digit or slash comes before them.
                // So dir//file stays one word, while in x.//y the word ends after the dot.
                const char cPrev = szLineM[ich - 1];
                if (!FIsAlnumS(cPrev) && cPrev != '/') break;
            }
        }
        // Brackets end a word only inside a list, where they are tokens of their own. In other
        // places they belong to the word once it has begun.
        if (ctx == ctxListE && (c == '(' || c == ')')) break;
        // Lets a block be opened without a space, as in name{; in a value the brace is part of the
        // word.
        if (ctx == ctxStatementE && c == '{') break;
    }
    tok.written = szLineM.substr(ichStart, ich - ichStart);
    ichTokM = ich;
    expand(tok, tok.written);

    const std::string& v = tok.value;
    if (v == "#include" || v == "%include") {
        tok.kind = tokIncludeE;
        return;
    }
    // Only the form counts and the numbers themselves are dropped, so overflow does not matter.
    // Base 0 also takes hexadecimal and octal, and the whole word must be consumed: 0x10 is an
    // integer, 12ab a word. strtod accepts inf and nan as well, so these cannot serve as bare
    // parameter names.
    if (!v.empty()) {
        char* pchEnd = nullptr;
        (void)std::strtol(v.c_str(), &pchEnd, 0);
        if (pchEnd != v.c_str() && *pchEnd == '\0') {
            tok.kind = tokIntE;
            return;
        }
        (void)std::strtod(v.c_str(), &pchEnd);
        if (pchEnd != v.c_str() && *pchEnd == '\0') {
            tok.kind = tokRealE;
            return;
        }
    }
    tok.kind = tokWordE;
}

Token ParamSetRead::TokGetTokenRefS(TokContext ctx)
{
    Token tok;
    // Skips blanks and comments, noting in fSpaceBefore that there were some, until a character
    // that starts a token is found.
    for (;;) {
        if (!FEnsureChar()) {
            tok.kind = tokEofE;
            tok.value = tok.written = "EOF";
            return tok;
        }
        const char c = ch();
        if (IsSpaceG(c)) {
            ++ichTokM;
            // An include must be alone on its line, so in this context the newline is reported
            // instead of skipped.
            if (c == '\n' && ctx == ctxIncludeEndE) {
                tok.kind = tokNewlineE;
                tok.value = tok.written = "\n";
                return tok;
            }
            tok.fSpaceBefore = true;
            continue;
        }
        if (c == '/' && ch_next() == '*') {
            ichTokM += 2;
            for (;;) {
                if (!FEnsureChar()) error("File ended in middle of comment: " + SzErrFileR());
                if (ch() == '*' && ch_next() == '/') {
                    ichTokM += 2;
                    break;
                }
                ++ichTokM;
            }
            tok.fSpaceBefore = true;
            continue;
        }
        // "#" opens a comment only where a statement may start, and not when "include" follows.
        // Within a value it is ordinary text.
        const bool fHashComment =
            c == '#' && ctx == ctxStatementE && szLineM.compare(ichTokM + 1, 7, "include") != 0;
        if ((c == '/' && ch_next() == '/') || fHashComment) {
            // To the end of the line; the newline itself stays for the caller.
            ichTokM = szLineM.size() - 1;
            tok.fSpaceBefore = true;
            continue;
        }
        break;
    }

    const char c = ch();
    // "=" and ";" are tokens in every context, the brackets only where the grammar allows them.
    // Elsewhere a bracket falls through and starts a word.
    const bool fChar = c == '=' || c == ';' || (c == '{' && ctx == ctxAfterNameE) ||
                       (c == '}' && ctx == ctxStatementE) ||
                       ((c == '(' || c == ')') && (ctx == ctxValueE || ctx == ctxListE));
    if (fChar) {
        ++ichTokM;
        tok.kind = tokCharE;
        tok.value = tok.written = std::string(1, c);
        return tok;
    }
    if (c == '"' || c == '\'') {
        read_quoted(tok);
        return tok;
    }
    read_word(tok, ctx);
    return tok;
}

std::string ParamSetRead::read_list()
{
    std::string result;
    // The caller has taken the opening bracket already. Inner brackets are kept and the last
    // closing one is not: (a (b c)) yields "a (b c)".
    int depth = 1;
    bool fFirst = true;
    for (;;) {
        Token tok = TokGetTokenRefS(ctxListE);
        if (tok.kind == tokEofE)
            error("Unexpected EOF in middle of parenthetical expression: " + SzErrFileR());
        if (tok.kind == tokCharE && tok.value == "(") ++depth;
        if (tok.kind == tokCharE && tok.value == ")" && --depth == 0) return result;
        // An item is expanded only to be checked and then dropped: what it
        // grows by counts against the read's bound like a stored value.
        if (tok.value.size() > tok.written.size()) {
            // An item that shrinks on expansion counts nothing; only growth is added to the total.
            cchReadM += tok.value.size() - tok.written.size();
            if (cchReadM > LimitsS().read_bytes)
                error("Parameter text expands to more than " +
                      std::to_string(LimitsS().read_bytes) + " bytes, in the list of " + szKeyM +
                      " (" + SzErrFileR() + ")");
        }
        // Any run of blanks, newlines or comments between items shrinks to one space; items
        // written without a gap stay joined.
        if (tok.fSpaceBefore && !fFirst) result += ' ';
        // The list keeps its items as written, with quotes and references intact, since quoting
        // would otherwise be lost when the list is taken apart later.
        result += tok.written;
        fFirst = false;
    }
}

void ParamSetRead::store(const std::string& key, const std::string& value, const std::string& file)
{
    // Pointer texts name live objects of this process, so restricted text may not define one. The
    // test is on the form alone, whether or not such an object exists.
    if (fRestrictedM && FLooksLikePointerTextS(value))
        error("Pointer value not allowed in this parameter text (" + SzErrFileR() + "): " + key);
    const size_t cchMax = LimitsS().value_bytes;
    if (value.size() > cchMax)
        error("Value of " + key + " longer than " + std::to_string(cchMax) + " bytes (" +
              SzErrFileR() + ")");
    // Keys count as well as values, and a key assigned twice counts twice, so this bounds the work
    // of the read and not the size of the resulting set.
    cchReadM += key.size() + value.size();
    if (cchReadM > LimitsS().read_bytes)
        error("Parameter text stores more than " + std::to_string(LimitsS().read_bytes) +
              " bytes, at " + key + " (" + SzErrFileR() + ")");
    if (fRestrictedM)
        setM.insert_untrusted(key, value, file);
    else
        setM.insert(key, value, file);
    // With no key set, expand() speaks of a parameter name in its messages, which fits the word
    // read next.
    szKeyM.clear();
}

void ParamSetRead::include(const Token& tokFile)
{
    // Text of unknown origin includes nothing; the message shows no more of
    // what was named than it must.
    if (fRestrictedM) error("Cannot include files from this parameter text (" + SzErrFileR() + ")");
    // Counts all includes of the read, not the depth. The nesting limit alone would allow files
    // that include others many times over at each level.
    if (++cIncludesM > LimitsS().includes)
        error("More than " + std::to_string(LimitsS().includes) +
              " includes in one read of parameter text (" + SzErrFileR() + ")");
    // The name is taken relative to the directory of the including file, not the working
    // directory.
    const std::string name = NormalizeFileNameReadG(tokFile.value, SzCurNameR());
    // A file name must name a regular file: no device, pipe or folder.
    if (!(name == "-" || name.empty() || name[0] == '<' || name.find('|') != std::string::npos ||
          FLooksLikePointerTextS(name))) {
        struct stat st;
        // A missing file passes this test on purpose: the open below raises with its own message.
        if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            error("Cannot include " + name + ": not a regular file (" + SzErrFileR() + ")");
    }
    std::unique_ptr<IncludeLevelPS> pil(new IncludeLevelPS);
    pil->pisOwnedM = OpenInputFileG(name, true);
    pil->pisM = pil->pisOwnedM.get();
    pil->szNameM = name;
    pil->szFileM = name;
    // The rest of the including line is done; reading goes on in the new file.
    szLineM.clear();
    ichTokM = 0;
    // From here on tokens come from the new file; when it ends, the including file goes on with
    // its next line.
    rgilM.push_back(std::move(pil));
}

void ParamSetRead::run()
{
    // Each turn handles one statement: a stray semicolon, a closing brace, an include, a block
    // opening, or an assignment.
    for (;;) {
        Token tok = TokGetTokenRefS(ctxStatementE);
        if (tok.kind == tokEofE) break;
        if (tok.kind == tokCharE && tok.value == ";") continue;
        if (tok.kind == tokCharE && tok.value == "}") {
            if (rgcchPrefixM.empty()) error("Unmatched close bracket: " + SzErrFileR());
            // Cuts the prefix back to its length before the block. With "a.b." open, the saved
            // lengths are 0 and 2, so one "}" leaves "a.".
            szPrefixM.resize(rgcchPrefixM.back());
            rgcchPrefixM.pop_back();
            continue;
        }
        if (tok.kind == tokIncludeE) {
            // Also what stops a file that includes itself.
            if (static_cast<int>(rgilM.size()) >= cilMaxS)
                error("Include file nesting too deep: " + std::to_string(cilMaxS) + " levels (" +
                      SzErrFileR() + ")");
            Token tokFile = TokGetTokenRefS(ctxAfterValueE);
            if (tokFile.kind == tokEofE)
                error("File ended in middle of include statement: " + SzErrFileR());
            // The rest of the line is checked before include() is called, because include() throws
            // the line away. Semicolons after the file name are tolerated.
            Token tokEnd = TokGetTokenRefS(ctxIncludeEndE);
            while (tokEnd.kind == tokCharE && tokEnd.value == ";")
                tokEnd = TokGetTokenRefS(ctxIncludeEndE);
            if (tokEnd.kind != tokNewlineE)
                error("Cannot have token following 'include' construct on same line: " +
                      SzErrFileR());
            include(tokFile);
            continue;
        }
        // A name must be a bare word: quoted text and anything that reads as a number are refused.
        if (tok.kind != tokWordE)
            error("Expecting parameter name, not '" + tok.written + "' (" + SzErrFileR() + ")");

        Token tokOp = TokGetTokenRefS(ctxAfterNameE);
        if (tokOp.kind == tokCharE && tokOp.value == "{") {
            if ((int)rgcchPrefixM.size() >= LimitsS().block_depth)
                error("Blocks nested too deep: more than " + std::to_string(LimitsS().block_depth) +
                      " levels (" + SzErrFileR() + ")");
            rgcchPrefixM.push_back(szPrefixM.size());
            // Blocks only add to the prefix: a { b = 1; } stores the key "a.b", the same as a.b =
            // 1; does.
            szPrefixM += tok.value + ".";
            continue;
        }
        const std::string& prefix = szPrefixM;
        if (!(tokOp.kind == tokCharE && tokOp.value == "="))
            error("Expected a '=', not '" + tokOp.written + "' (" + SzErrFileR() + ")");

        const std::string key = prefix + tok.value;
        // Kept for the messages of expand() and read_list() while the value is read; store()
        // clears it again.
        szKeyM = key;
        Token tokValue = TokGetTokenRefS(ctxValueE);
        if (tokValue.kind == tokCharE && tokValue.value == ";") {
            // An assignment without a value stores an empty string with no defining file. The
            // semicolon has been consumed, so the check further down is skipped.
            store(key, std::string(), std::string());
            continue;
        }
        if (tokValue.kind == tokEofE)
            error("Unexpected EOF in middle of assignment: " + SzErrFileR());
        if (tokValue.kind == tokCharE && tokValue.value == "(") {
            const std::string list = read_list();
            store(key, list, SzCurNameR());
        } else if (tokValue.kind == tokWordE || tokValue.kind == tokIntE ||
                   tokValue.kind == tokRealE || tokValue.kind == tokSQuoteE ||
                   tokValue.kind == tokDQuoteE) {
            // Here the expanded value is stored, unlike a list, so later changes to the parameters
            // it referred to do not affect it.
            store(key, tokValue.value, SzCurNameR());
        } else {
            error("Expecting parameter value, not '" + tokValue.written + "' (" + SzErrFileR() +
                  ")");
        }
        Token tokEnd = TokGetTokenRefS(ctxAfterValueE);
        // The last assignment may go without its semicolon. Leaving the loop still runs the check
        // for open blocks.
        if (tokEnd.kind == tokEofE) break;
        if (!(tokEnd.kind == tokCharE && tokEnd.value == ";"))
            error("Expected a ';', not '" + tokEnd.written + "' (" + SzErrFileR() + ")");
    }
    if (!rgcchPrefixM.empty()) error("Unmatched open bracket: " + SzErrFileR());
}

// ---------------------------------------------------------------------------
// Enhanced file names

struct EnhancedNameS {
    std::string file;
    std::string format;
    std::string settings;  // with "," and ";" outside quotes read as ";"
    // Set as soon as a separator is seen, so it can be true with empty settings.
    bool fSettings = false;
};

// Index just past the quoted segment that starts at ich (at its quote); npos
// when it has no closing quote.
size_t IchSkipQuoteS(const std::string& text, size_t ich)
{
    const char chQuote = text[ich];
    for (++ich; ich < text.size(); ++ich) {
        // Skips the character after a backslash. If the text ends there, the loop ends too and the
        // quote counts as unclosed.
        if (text[ich] == '\\') {
            ++ich;
            continue;
        }
        if (text[ich] == chQuote) return ich + 1;
    }
    return std::string::npos;
}

// Splits a text of the form file@format,settings. For example "a.wav@raw,x=1,y=2" gives the file
// "a.wav", the format "raw" and the settings "x=1;y=2", which the parameter reader can take as
// statements.
EnhancedNameS SplitEnhancedNameS(const std::string& text)
{
    EnhancedNameS en;
    size_t ich = 0;
    while (ich < text.size() && IsSpaceG(text[ich]))
        ++ich;
    std::string decoded;
    size_t ichAt = std::string::npos;
    while (ich < text.size()) {
        const char c = text[ich];
        if (c == ',' || c == ';') {
            en.fSettings = true;
            ++ich;
            break;
        }
        if (c == '"' || c == '\'') {
            // Quoted parts are decoded and joined to the name, so a comma, semicolon or "@" inside
            // quotes is an ordinary character of it.
            const size_t ichEnd = IchSkipQuoteS(text, ich);
            std::string part;
            if (ichEnd == std::string::npos ||
                !ConvertStringFromCFormatG(text.substr(ich + 1, ichEnd - ich - 2), part))
                KADO_THROW(std::invalid_argument("Invalid quote expression: " + text));
            decoded += part;
            ich = ichEnd;
            continue;
        }
        // Only the position of the last bare "@" is kept, so a file name may hold earlier ones. It
        // is an index into the decoded text, as the cut below is made there.
        if (c == '@') ichAt = decoded.size();
        decoded += c;
        ++ich;
    }
    if (ichAt == std::string::npos) {
        en.file = decoded;
    } else {
        en.file = decoded.substr(0, ichAt);
        en.format = decoded.substr(ichAt + 1);
    }
    while (ich < text.size()) {
        const char c = text[ich];
        if (c == '"' || c == '\'') {
            size_t ichEnd = IchSkipQuoteS(text, ich);
            // An unclosed quote is copied to the end as it stands; the settings reader will then
            // raise for it.
            if (ichEnd == std::string::npos) ichEnd = text.size();
            en.settings.append(text, ich, ichEnd - ich);
            ich = ichEnd;
            continue;
        }
        en.settings += (c == ',' ? ';' : c);
        ++ich;
    }
    return en;
}

}  // namespace

// Settings of enhanced file names come from parameter values, whose origin
// is not known: they are read as text of unknown origin.
struct ParamSetRestrictedRead {
    static void read(ParamSet& set, const std::string& text, const std::string& settings,
                     const std::string& level)
    {
        set.set_name("enhanced file name: " + text);
        std::istringstream is(settings);
        // The level name becomes the defining file of the entries, so it decides which directory
        // relative names among them start from.
        set.read_stream_sub(is, level, set.get_name(), true);
    }
};

namespace {

void ReadSettingsS(ParamSet& set, const std::string& text, const std::string& settings,
                   const std::string& level)
{
    ParamSetRestrictedRead::read(set, text, settings, level);
}

}  // namespace

// ---------------------------------------------------------------------------
// ParamSet

ParamSet::ParamSet(const ParameterSet& parent, const std::string& name, bool wildcards)
    : ParameterSet(parent, name, wildcards)
{}

ParamSet::ParamSet(std::istream& is, const std::string& name, const std::string& file)
{
    set_name(file.empty() ? name : file);
    // Text from a caller's stream is read restricted, without includes or pointer values. The
    // constructor that takes a file name, and read_stream, do allow them.
    read_stream_sub(is, name, get_name().empty() ? "<unknown_file>" : get_name(), true);
}

ParamSet::ParamSet(const std::string& file)
{
    set_name(file);
    PtrAuto<std::istream> pis(OpenInputFileG(file, true));
    // The file serves both as the defining file of its entries and as the one named in errors, so
    // its includes are found beside it.
    read_stream(*pis, file, file);
}

ParamSet::ParamSet(KadoLx::vector<std::string> items)
{
    for (const std::string& item : items)
        insert_initializer(item);
}

ParamSet::ParamSet(const char* const* items)
{
    // The array ends with a null pointer; a null array is taken as an empty one.
    for (; items != nullptr && *items != nullptr; ++items)
        insert_initializer(*items);
}

ParamSet::~ParamSet() = default;

// Takes "key=value" split at the first "=", so "a=b=c" sets a to "b=c". The value is stored as
// given: quotes, escapes and references are not interpreted.
void ParamSet::insert_initializer(const std::string& item)
{
    const size_t ichEq = item.find('=');
    if (ichEq == std::string::npos)
        KADO_THROW(std::invalid_argument("ParamSet: initializer must have '=' character: " + item));
    // Only blanks in front of the "=" are refused. Without any blank the search gives npos, which
    // is larger than ichEq.
    if (item.find_first_of(" \n\t") < ichEq)
        KADO_THROW(
            std::invalid_argument("ParamSet: initializer can't have space in key name: " + item));
    insert(item.substr(0, ichEq), item.substr(ichEq + 1), std::string());
}

void ParamSet::read_stream(std::istream& is, const std::string& name, const std::string& file)
{
    read_stream_sub(is, name, file, false);
}

void ParamSet::read_stream_sub(std::istream& is, const std::string& name, const std::string& file,
                               bool restricted)
{
    ParamSetRead reader(*this, is, name, file, restricted);
    try {
        // Entries are inserted as they are read, so those stored before an error stay in the set.
        reader.run();
    } catch (const std::exception& e) {
        std::string line = "EOF";
        std::string levelFile = file;
        // Without an open level the error arose at the end of all input, so "EOF" and the outer
        // file are reported instead of a line.
        if (reader.has_level()) {
            line = std::to_string(reader.level_line());
            levelFile = reader.level_file();
        }
        // The position has been copied by now; the included files are closed before the exception
        // leaves.
        reader.close_all();
        KADO_THROW(std::invalid_argument("Error in parsing ParamSet file " + file + "; line " +
                                         line + ", file " + levelFile + ": " + e.what()));
    }
}

// Reports failure through info instead of raising, with different codes for a file that cannot be
// opened and one that cannot be parsed. The set has taken the file's name even when false is
// returned.
bool ParamSet::read(const std::string& file, ErrorInfo& info)
{
    set_name(file);
    PtrAuto<std::istream> pis(OpenInputFileG(file, false));
    if (!pis) {
        KADO_SET_ERROR(info, "Unable to open file: " + file, errorFileAccessE);
        return false;
    }
    try {
        read_stream(*pis, file, file);
    } catch (const std::exception& e) {
        KADO_SET_ERROR(info, e.what(), errorBadContentE);
        return false;
    }
    return true;
}

// Writes statements that the reader takes back with the same values. Numbers, true and false are
// left bare; everything else is quoted and escaped.
void ParamSet::print(std::ostream& os, bool only_unused) const
{
    for (ParamIter it(*this); it.pelM != nullptr; ++it) {
        const std::string& key = it.pelM->first;
        const ParamData& data = it.pelM->second;
        if (only_unused && data.fUsedM) continue;
        const std::string& value = data.szValueM;
        bool fBare = value == "true" || value == "false";
        // strtod would skip leading blanks, so a value such as " 5" is kept out here and quoted,
        // or its blank would be lost.
        if (!fBare && !value.empty() && !IsSpaceG(value[0])) {
            char* pchEnd = nullptr;
            (void)std::strtod(value.c_str(), &pchEnd);
            // The second comparison uses the real length, so a value with a NUL inside, where
            // strtod stops early, is quoted.
            fBare = pchEnd != value.c_str() && *pchEnd == '\0' &&
                    pchEnd == value.c_str() + value.size();
        }
        os << key << " = ";
        if (fBare) {
            os << value;
        } else {
            os << '"' << EscapeForQuotesS(value) << '"';
        }
        os << ";\n";
    }
}

void ParamSet::write(const std::string& file) const
{
    // The stream is closed when pos goes out of scope; a file that cannot be opened raises.
    PtrAuto<std::ostream> pos(OpenOutputFileG(file, true));
    print(*pos, false);
}

void ParamSet::debug_print() const
{
    print(std::cout, false);
    std::cout << std::endl;
}

void ParamSet::insert_with_file(const std::string& key, const std::string& value,
                                const std::string& file)
{
    insert(key, value, file);
}

// The message shows the set's name, then the file after an arrow if it differs. It raises on both
// paths and does not return.
void ParamSet::throw_error(const std::string& message, const std::string& file) const
{
    std::string context = get_name();
    if (context.empty())
        context = file;
    else if (!file.empty() && file != context)
        context += " --> " + file;
    if (context.empty()) KADO_THROW(std::invalid_argument("ParamSet: " + message));
    KADO_THROW(std::invalid_argument("ParamSet (" + context + "): " + message));
}

namespace {

bool FDebugS()
{
    Logger* plog = getLogger();
    return plog != nullptr && plog->iflog(DEBUG);
}

// Sends one lookup record at DEBUG, located at file and line.
void LogFoundS(const std::string& text, char const* file, int line)
{
    // The result is used without a null test, so callers have to ask FDebugS() first.
    Logger* plog = getLogger();
    LogFormat* plf = plog->get_list();
    // The default logger's record is shared, so items left by an earlier message are cleared
    // before this one is added.
    plf->reset();
    plf->set_file(file);
    plf->set_line(line);
    *plf << text;
    plog->trace(DEBUG);
}

}  // namespace

void ParamSet::LogFound(const std::string& name, const bool& value) const
{
    // The level is tested first, so that lookups do not pay for formatting when nothing is logged.
    if (FDebugS())
        LogFoundS(std::string(SPrintf(value ? "%s = true" : "%s = false") << name), KADO_HERE);
}

void ParamSet::LogFound(const std::string& name, const int& value) const
{
    if (FDebugS()) LogFoundS(std::string(SPrintf("%s = %d") << name << value), KADO_HERE);
}

void ParamSet::LogFound(const std::string& name, const double& value) const
{
    if (FDebugS()) LogFoundS(std::string(SPrintf("%s = %f") << name << value), KADO_HERE);
}

void ParamSet::LogFound(const std::string& name, const std::string& value) const
{
    if (FDebugS()) LogFoundS(std::string(SPrintf("%s = %s") << name << value), KADO_HERE);
}

void ParamSet::LogFound(const std::string& name, const void*& value) const
{
    if (FDebugS()) LogFoundS(std::string(SPrintf("%s = %p") << name << value), KADO_HERE);
}

std::string ParamSet::find_filename(const std::string& name, const std::string& def) const
{
    return find_filename_sub(name, def, false);
}

std::string ParamSet::find_filename_must(const std::string& name) const
{
    return find_filename_sub(name, std::string(), true);
}

std::string ParamSet::find_filename_sub(const std::string& name, const std::string& def,
                                        bool must) const
{
    ParamIter it = find(name);
    if (it.pelM == nullptr) {
        if (!must) {
            // The default is returned as given. Only a stored value has a defining file to be
            // resolved against.
            LogFound("default: " + full_name(name), def);
            return def;
        }
        missing_error(name);
        return std::string();
    }
    const std::string& value = it.pelM->second.szValueM;
    LogFound(full_name(name), value);
    // A value of unknown origin names a file in its own folder (beside the
    // file that defined it), never an absolute one, a command, a console
    // stream or a live stream.
    if (it.pelM->second.fUntrustedM &&
        (value == "-" || (!value.empty() && (value[0] == '<' || value[0] == '/')) ||
         value.find('|') != std::string::npos || FLooksLikePointerTextS(value) ||
         ClimbsOutG(value))) {
        type_error(name, it, "filename");
        return std::string();
    }
    void* pv = nullptr;
    std::string type;
    // Of the pointer texts only streams can stand for a file. Their name is returned unchanged so
    // that the open functions recognise it.
    if (parse_ptr_string(value, pv, type)) {
        if (FIsStreamTypeS(type)) return value;
        type_error(name, it, "filename");
        return std::string();
    }
    // A relative name counts from the directory of the file that defined the parameter, so
    // parameter files can be moved along with the files they name.
    return NormalizeFileNameReadG(value, it.pelM->second.szFileM);
}

// ---------------------------------------------------------------------------
// Free functions

std::string ExpandParamsG(const std::string& text, const ParameterSet& set, char marker, bool raise)
{
    std::string result = text;
    // Without raise an undefined name gives an empty string, which cannot be told from a text that
    // expands to nothing. ExpandParamsInPlaceG tells the two apart by its return value.
    if (!FExpandInPlaceRefS(result, set, marker, raise)) return std::string();
    return result;
}

bool ExpandParamsInPlaceG(std::string& text, const ParameterSet& set, char marker)
{
    // On false the text has still been changed, with undefined references replaced by nothing.
    return FExpandInPlaceRefS(text, set, marker, false);
}

// Splits a text at each "+" outside brackets and quotes and returns the number of items. For
// example "(a+b) + c" gives "a+b" and "c", the outer brackets being removed.
int ParseParamListG(const std::string& text, const std::string& context,
                    KadoLx::vector<std::string>& out)
{
    std::vector<std::string> items;
    size_t ich = 0;
    for (;;) {
        while (ich < text.size() && IsSpaceG(text[ich]))
            ++ich;
        if (ich >= text.size()) break;
        const size_t ichStart = ich;
        int depth = 0;
        for (; ich < text.size() && !(text[ich] == '+' && depth == 0); ++ich) {
            const char c = text[ich];
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (depth == 0)
                    KADO_THROW(
                        std::invalid_argument("Unbalanced parens in " + context + ": " + text));
                --depth;
            } else if (c == '"' || c == '\'') {
                const size_t ichEnd = IchSkipQuoteS(text, ich);
                if (ichEnd == std::string::npos)
                    KADO_THROW(
                        std::invalid_argument("Unbalanced quotes in " + context + ": " + text));
                // The loop's own increment then moves on to the character after the closing quote.
                ich = ichEnd - 1;
            }
        }
        if (depth != 0)
            KADO_THROW(std::invalid_argument("Unbalanced parens in " + context + ": " + text));
        std::string item = text.substr(ichStart, ich - ichStart);
        while (!item.empty() && IsSpaceG(item.back()))
            item.pop_back();
        if (item.size() >= 2 && item.front() == '(' && item.back() == ')')
            item = StripOuterSpacesG(item.substr(1, item.size() - 2));
        // Empty items are dropped, so "a++b" gives two items and a blank text gives none.
        if (!item.empty()) items.push_back(item);
        if (ich < text.size()) ++ich;  // past the "+"
    }
    // Shrinking to nothing first discards whatever the caller's vector held.
    out.resize(0, std::string());
    out.resize(static_cast<unsigned>(items.size()), std::string());
    for (size_t i = 0; i < items.size(); ++i)
        out.at(static_cast<unsigned>(i)) = items[i];
    return static_cast<int>(items.size());
}

// Joins with exactly one slash where dir has none at its end. An empty dir or "." adds nothing, so
// the name stays relative.
std::string CatDirNameG(const std::string& dir, const std::string& name)
{
    if (dir.empty() || dir == "." || dir == "./") return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

ParamReadLimits GetParamReadLimitsG() { return LimitsS(); }

void SetParamReadLimitsG(const ParamReadLimits& limits) { LimitsS() = limits; }

bool EndOfFileG(std::istream& is)
{
    if (is.eof()) return true;
    char c = 0;
    // Reads one character to find out, and puts it back if there was one. At the end the state is
    // cleared, so the failed probe does not leave the stream in error.
    if (!is.get(c)) {
        is.clear();
        return true;
    }
    is.putback(c);
    return false;
}

// Takes an enhanced file name apart into target: the settings, then "_format" if given, then
// "_file". The base path comes from the settings if they hold one, else from target, else from the
// base argument.
std::string ParseEnhancedFileNameG(const std::string& text, ParamSet& target,
                                   const std::string& base, bool resolve)
{
    const EnhancedNameS en = SplitEnhancedNameS(text);
    std::string basePath;
    bool fHaveBase = false;
    if (en.fSettings) {
        // The settings are read twice. This first pass only looks for "_base_path"; the second
        // needs that value as the defining file of all the entries.
        ParamSet scratch;
        ReadSettingsS(scratch, text, en.settings, std::string());
        fHaveBase = scratch.find("_base_path", basePath, false);
    }
    if (!fHaveBase && target.find("_base_path", basePath, false)) fHaveBase = true;
    if (!fHaveBase) {
        basePath = base;
        // Stored only when neither the settings nor target had a base path, so an existing one is
        // kept.
        target.insert("_base_path", base, std::string());
    }
    if (en.fSettings) {
        ParamSet scratch;
        ReadSettingsS(scratch, text, en.settings, basePath);
        target.insert(scratch, std::string());
    }
    if (!en.format.empty()) target.insert("_format", en.format, basePath);
    target.insert("_file", en.file, basePath);
    return resolve ? NormalizeFileNameReadG(en.file, basePath) : en.file;
}

// Returns the parameter's value with the defining file attached as "_base_path", so that
// ParseEnhancedFileNameG can resolve it later without the set. For example "a.wav" defined in
// "conf/x.par" becomes a.wav,_base_path="conf/x.par".
std::string FindEnhancedFileNameG(const ParamSet& set, const std::string& name,
                                  const std::string& def, bool must)
{
    ParamIter it = set.find(name);
    if (it.pelM == nullptr && must) {
        const std::string prefix = set.full_name(std::string());
        std::string full;
        if (!prefix.empty()) full = ", full name: " + prefix + name;
        KADO_THROW(std::invalid_argument("FindEnhancedFileNameG(): required parameter missing (" +
                                         name + full + "): " + set.get_name()));
    }
    std::string value = def;
    std::string file;
    if (it.pelM != nullptr) {
        value = it.pelM->second.szValueM;
        file = it.pelM->second.szFileM;
    }
    const EnhancedNameS en = SplitEnhancedNameS(value);
    if (en.fSettings) {
        ParamSet scratch;
        ReadSettingsS(scratch, value, en.settings, file);
        std::string dummy;
        // A base path already given in the value wins, and the value is returned unchanged.
        if (scratch.find("_base_path", dummy, false)) return value;
    }
    // An empty value stays empty, so that callers can still see that no file was named.
    if (value.empty()) return value;
    // The defining file goes in double quotes: escape it, "$" included, so
    // that the settings reader gives it back as it is.
    return value + ",_base_path=\"" + EscapeForQuotesS(file) + "\"";
}

}  // namespace Kado
