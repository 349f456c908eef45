#include <tessel/parser/syntax_error.hpp>

namespace tessel::parser {

namespace {

std::string positioned_text(const tao::pegtl::parse_error& raised)
{
    const tao::pegtl::position& p = raised.positions().front();
    // The grammar library counts columns from 1; the query language's text
    // counts them from 0 and adds the byte offset.
    std::string text = p.source;
    text += ':';
    text += std::to_string(p.line);
    text += ':';
    text += std::to_string(p.column - 1);
    text += '(';
    text += std::to_string(p.byte);
    text += "): ";
    text += raised.message();
    return text;
}

} // namespace

SyntaxError::SyntaxError(const tao::pegtl::parse_error& raised)
    : tao::pegtl::parse_error(std::string(raised.message()), raised.positions().front())
    , m_what(std::make_shared<const std::string>(positioned_text(raised)))
{
}

const char* SyntaxError::what() const noexcept
{
    return m_what->c_str();
}

} // namespace tessel::parser
