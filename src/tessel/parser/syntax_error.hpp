#ifndef TESSEL_PARSER_SYNTAX_ERROR_HPP
#define TESSEL_PARSER_SYNTAX_ERROR_HPP

// Only the grammar library's exception type: the grammar itself stays in its
// own source file.
#include <tao/pegtl/parse_error.hpp>

#include <memory>
#include <string>

namespace tessel::parser {

// A syntax error in query text or an include key path. what() is the text
// scripts see: the source text, ":", the line, ":", the column counted from 0,
// the byte offset in parentheses, ": " and the message; message() is the bare
// message and positions() the grammar library's own. Copies share the text;
// any thread.
class SyntaxError : public tao::pegtl::parse_error {
public:
    // Takes the message and position of an error raised by the grammar.
    explicit SyntaxError(const tao::pegtl::parse_error& raised);

    const char* what() const noexcept override;

private:
    std::shared_ptr<const std::string> m_what;
};

} // namespace tessel::parser

#endif // TESSEL_PARSER_SYNTAX_ERROR_HPP
